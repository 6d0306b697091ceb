/* One adapter header alone, as strict C11 with the POSIX types its loop
 * library needs: built once per adapter by the tests (ADAPTER_HEADER). */
#include ADAPTER_HEADER

int main(void) {
    return 0;
}
