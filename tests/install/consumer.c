/* Links against the installed library and calls into it; prints the
 * library's version once the headers, the library and (built through CMake)
 * the package agree on it. */
#include <stdio.h>
#include <string.h>
#include <tarvik/tarvik.h>

int main(void) {
    const char *message = tvk_strerror(NULL, TVK_NO_SUCH_KEY);
    if (message == NULL || strcmp(message, "No such key") != 0) {
        fprintf(stderr, "unexpected message: %s\n", message ? message : "(null)");
        return 1;
    }
    uint32_t number = 0;
    const char *text = tvk_get_version(&number);
    if (strcmp(text, TVK_VERSION_TEXT) != 0 || number != TVK_VERSION_HEX) {
        fprintf(stderr, "library %s (0x%06x), headers %s (0x%06x)\n", text, (unsigned)number,
                TVK_VERSION_TEXT, (unsigned)TVK_VERSION_HEX);
        return 1;
    }
#ifdef PACKAGE_VERSION
    if (strcmp(text, PACKAGE_VERSION) != 0) {
        fprintf(stderr, "library %s, CMake package %s\n", text, PACKAGE_VERSION);
        return 1;
    }
#endif
    printf("%s\n", text);
    return 0;
}
