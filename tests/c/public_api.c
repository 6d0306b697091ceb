/* A C11 program that uses only the public header. Built twice by the tests:
 * once for syntax alone under -pedantic, once linked to the shared library. */
#include <tarvik/tarvik.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    int failures = 0;
    if (strcmp(tvk_strerror(NULL, TVK_SUCCESS), "Success") != 0) {
        fprintf(stderr, "tvk_strerror(TVK_SUCCESS) is wrong\n");
        ++failures;
    }
    if (strcmp(tvk_strerror(NULL, TVK_NO_SUCH_KEY), "No such key") != 0) {
        fprintf(stderr, "tvk_strerror(TVK_NO_SUCH_KEY) is wrong\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
