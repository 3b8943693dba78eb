// SPDX-License-Identifier: GPL-3.0-or-later
// Main module of the three-column logger: the same dialogue and calibration
// as ad_logger, then recording without end, in blocks of 10000 sweeps whose
// rows carry the sweep's number counted from 0 in this run. Only a signal
// ends the recording (Ctrl-C, SIGTERM from kill or systemd, SIGHUP,
// SIGQUIT); it appends the sweeps of the unfinished block first.
#include "LOG_Logger.h"

int main(void)
{
    if (LOG_Start(LOG_THREE_COLUMN) != 0)
        return 1;
    LOG_Calibrate();

    LOG_StartRecording();
    for (;;) {
        LOG_Sweep();
        if (LOG.j == LOG.blockSweeps)
            LOG_WriteBlock();
    }
}
