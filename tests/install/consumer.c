/* Links against the installed library and calls into it. */
#include <stdio.h>
#include <string.h>
#include <tarvik/tarvik.h>

int main(void) {
    const char *message = tvk_strerror(NULL, TVK_NO_SUCH_KEY);
    if (message == NULL || strcmp(message, "No such key") != 0) {
        fprintf(stderr, "unexpected message: %s\n", message ? message : "(null)");
        return 1;
    }
    return 0;
}
