// SPDX-License-Identifier: GPL-3.0-or-later
// ad_logger: the calibrating logger. After the calibration dialogue it
// records 99,999 sweeps at gain 64, appends them to MyFile2.csv in blocks of
// 1000 sweeps (the last block one sweep short), and reports the processor
// and wall-clock time the recording took.
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "LOG_Logger.h"

// Recording stops when the sweep counter, which counts from 1, reaches this.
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
    while (LOG.l < LOG_SWEEP_LIMIT)
        LOG_Sweep();
    // The sweeps since the last full block are kept too, as a shorter block.
    LOG_EndRecording();

    end = LOG_ProcessMicros();
    time_spent = (end - begin) / 1000000.0;
    printf("\r\n Time spent: %f s\r\n ", time_spent);
    printf("%.2f\n", (double)(time(NULL) - start));
    // The board is left as it is: the SPI pins stay with SPI.
    return 0;
}
