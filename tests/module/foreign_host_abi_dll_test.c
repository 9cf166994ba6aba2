/* The foreign host (foreign_host.h) calling every export on the main
 * thread: the whole table with the system's x87 and SSE settings, then
 * with a host's own (every exception unmasked, single precision, round
 * toward zero, flush-to-zero) and the direction flag set.
 *
 *   foreign_host_abi_dll_test     exit code 0 = passed
 */
#include <stdio.h>

#include "foreign_host.h"

int main(void) {
    if (!ForeignHostStart()) return 2;
    if (OpenModule("calls")) {
        printf("module at %p\n", (void *)gModule);
        ++gPhase;
        RunTable(0, 0);
        printf("the system's settings: %ld failures\n", (long)gFailures);
        gPrintBudget = 30;
        ++gPhase;
        RunTable(0, 1);
        printf("a host's x87, SSE and direction flag: %ld failures\n", (long)gFailures);
        CloseModule("calls");
    }
    return ForeignHostFinish("foreign_host_abi");
}
