/*
 * The command interpreter behind the control device and the sysfs switch.
 */
#include "zet/control/control.h"

int tbq_reload(char *, size_t)
{
        return 0;
}
