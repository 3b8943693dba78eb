// SPDX-License-Identifier: GPL-3.0-or-later
// ad_logger: the calibrating logger. After the calibration dialogue it
// records 99,999 sweeps at gain 64, appends them to MyFile2.csv in blocks of
// 1000 sweeps (the last block one sweep short), and reports the processor
// and wall-clock time the recording took.
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "LOG_Logger.h"

// The sweep counter enters recording at 1 (left there by the offset
// measurement) and recording stops when it reaches this.
#define LOG_SWEEP_LIMIT 100000

int main(void)
{
    int64_t begin, end;
    time_t start;
    double time_spent;

    if (LOG_Start(LOG_TWO_COLUMN) != 0)
        return 1;
    LOG_Calibrate();

    begin = LOG_ProcessMicros();
    start = time(NULL);
    LOG_StartRecording();
    for (;;) {
        LOG_Sweep();
        LOG.l++;
        if (LOG.j == LOG.blockSweeps)
            LOG_WriteBlock();
        if (LOG.l == LOG_SWEEP_LIMIT)
            break;
    }
    // The sweeps since the last full block are kept too, as a shorter block.
    if (LOG.j > 0)
        LOG_WriteBlock();
    LOG.recording = 0; // every sweep is in the file: nothing left to flush

    end = LOG_ProcessMicros();
    time_spent = (end - begin) / 1000000.0;
    printf("\r\n Time spent: %f s\r\n ", time_spent);
    printf("%.2f\n", (double)(time(NULL) - start));
    // The board is left as it is: the SPI pins stay with SPI.
    return 0;
}
