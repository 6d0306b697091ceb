/* A library in three versions for the ABI check's own tests: the first, one
 * that adds a function, and one that lost a function. */
int abi_fixture_kept(int value) {
    return value + 1;
}

#ifndef ABI_FIXTURE_REMOVED
int abi_fixture_dropped(int value) {
    return value * 2;
}
#endif

#ifdef ABI_FIXTURE_ADDED
int abi_fixture_added(int value) {
    return value - 1;
}
#endif
