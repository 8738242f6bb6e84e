// keyecho.cpp -- reads keys through the keyboard service and prints their codes until 'x'
#include <cstring>

#include "platform/console.h"
#include "platform/keyboard.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "line") == 0) {
        char buf[16];
        int n;
        while ((n = kbd_getline(buf, sizeof buf)) >= 0) con_printf("[%s]%d\n", buf, n);
        return 0;
    }
    for (;;) {
        int hit = kbd_hit();
        int key = kbd_getch();
        con_printf("%d:%d\n", hit, key);
        if (key == 'x') return 0;
    }
}
