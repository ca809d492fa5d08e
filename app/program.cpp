/*
 * Runs one of two front ends and turns a FatalStop thrown by either into the returned status.
 */
#include "app/program.h"

#include "app/cli/cli.h"
#include "app/menu/menu.h"
#include "platform/fatal.h"

int repair_main(int argc, char** argv) {
    try {
        if (argc > 1 && argv[1][0] == '-') return cli_main(argc, argv);
        return menu_main(argc, argv);
    } catch (const FatalStop& stop) {
        return finish_fatal_stop(stop);
    }
}
