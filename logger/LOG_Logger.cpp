// SPDX-License-Identifier: GPL-3.0-or-later
// Shared body of the two calibrating loggers. See LOG_Logger.h.
#include "LOG_Logger.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ADS1256.h"
#include "DEV_Config.h"
#include "LOG_Block.h"

LOG_STATE LOG;

// The signals that end a run the way Ctrl-C does: Ctrl-C itself, kill's
// default (SIGTERM, also systemd's stop), a closing terminal or ssh session
// (SIGHUP) and Ctrl-\ (SIGQUIT). Held off during every block write.
static sigset_t LOG_EndSignals;

// Readings between two continue prompts, counting every channel.
#define LOG_READINGS_PER_PROMPT 1000
// Readings of channel 0 averaged into its offset after the gain change.
#define LOG_OFFSET_READINGS 1000

// "Cannot append to MyFile2.csv: <reason> \r", one line like the board's
// own failure messages.
#define LOG_APPEND_FAILED_HEAD "Cannot append to " LOG_FILE_NAME ": "
#define LOG_APPEND_FAILED_TAIL " \r\n"

int64_t timeInMilliseconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int64_t LOG_ProcessMicros(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Appends the block held by the block writer with its trailer line: the
// milliseconds since recording started. Whole or nothing: one write, and a
// failed or short write is cut back off the file. Not reentrant: outside the
// handler the end signals must be blocked around it. Returns 0 or the errno
// of the failure.
static int LOG_AppendBlock(void)
{
    int64_t endms = timeInMilliseconds();
    return LOG_BlockAppend(LOG_FILE_NAME, endms - LOG.startms);
}

// All of text to standard output, by write(2): the handler's messages may
// not go through stdio, whose lock the interrupted code may hold.
static void LOG_WriteStdout(const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t w = write(STDOUT_FILENO, text, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        left -= (size_t)w;
    }
}

// Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) can land anywhere: inside printf,
// inside a bus frame, inside a data-ready wait, at a prompt. Nothing
// interrupted is resumed. Everything here is safe in a signal handler: the
// rows of the complete sweeps are already formatted, so the block append
// formats only its trailer and uses only system calls on a static buffer,
// and the banner goes straight to the descriptor because stdio may hold its
// lock. Output still sitting in stdio's buffers is dropped with the process.
//
// A block write in main runs with these signals blocked, and so does this
// handler, so when it runs no block is half written, and the block holds
// exactly the complete sweeps that are not yet in the file.
void Handler(int signo)
{
    (void)signo;
    int status = 0;
    if (LOG.recording && LOG_BlockBytes() > 0) {
        int err = LOG_AppendBlock();
        if (err != 0) {
            // strerror may touch the locale; the plain description may not.
            const char* reason = strerrordesc_np(err);
            LOG_WriteStdout(LOG_APPEND_FAILED_HEAD);
            LOG_WriteStdout(reason ? reason : "Unknown error");
            LOG_WriteStdout(LOG_APPEND_FAILED_TAIL);
            status = 1;
        }
    }
    LOG_WriteStdout(DEV_END_BANNER);
    DEV_ModuleExit();
    _exit(status);
}

// From here on the end signals go to Handler, one at a time. A display
// that has gone away (a closed pipe) must not end a recording, and a file
// size limit must show as a failed write (EFBIG) rather than kill the
// program mid-block.
static void LOG_InstallHandler(void)
{
    static const int ends[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&LOG_EndSignals);
    for (int sig : ends)
        sigaddset(&LOG_EndSignals, sig);
    sa.sa_handler = Handler;
    sa.sa_mask = LOG_EndSignals;
    for (int sig : ends) {
        // A signal ignored by whoever started us stays ignored: nohup's
        // SIGHUP, a shell background job's SIGINT and SIGQUIT.
        struct sigaction old;
        if (sig != SIGTERM && sigaction(sig, NULL, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, NULL);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The log cannot take what it must: say why, end as Ctrl-C would but with
// status 1. The end signals stay blocked, so that one arriving now cannot
// turn the failure into a clean end.
static void LOG_AppendFailed(int err)
{
    sigprocmask(SIG_BLOCK, &LOG_EndSignals, NULL);
    LOG.recording = 0;
    printf("%s%s%s", LOG_APPEND_FAILED_HEAD, strerror(err), LOG_APPEND_FAILED_TAIL);
    printf(DEV_END_BANNER);
    DEV_ModuleExit();
    exit(1);
}

int LOG_Start(LOG_LAYOUT layout)
{
    int i, col;

    for (i = 0; i < LOG_CHANNELS; i++) {
        for (col = 0; col < LOG_BUFFER_COLUMNS; col++)
            LOG.dataBufferSignal[i][col] = 0;
        LOG.acum[i] = 0;
        LOG.offset[i] = 0;
    }
    LOG.conversion = LOG_CONVERSION_GAIN_1;
    LOG.num = 0;
    LOG.endCalibration = 0;
    LOG.j = 0;
    LOG.k = 0;
    LOG.l = 0;
    LOG.m = 0;
    LOG.c[0] = '0';
    LOG.c[1] = '\0';
    LOG.c2[0] = '0';
    LOG.c2[1] = '\0';
    LOG.startms = 0;
    LOG.n = 0;
    LOG.layout = layout;
    LOG.blockSweeps = layout == LOG_THREE_COLUMN ? LOG_BUFFER_COLUMNS : 1000;
    LOG.recording = 0;

    printf("demo\r\n");
    // A board that cannot start has mapped nothing: no pin, SPI or exit call
    // may follow. Its own line has told the operator why.
    if (DEV_ModuleInit() == 1)
        return 1;

    LOG_InstallHandler();

    if (ADS1256_init(0) == 1) {
        // No converter answered. End as cleanly as Ctrl-C would, but with a
        // status that says the run failed.
        printf(DEV_END_BANNER);
        DEV_ModuleExit();
        return 1;
    }
    ADS1256_SetMode(1); // channels 0-3 are the pairs AIN0-1, AIN2-3, AIN4-5, AIN6-7
    return 0;
}

// One character of the operator's reply; the rest of the line stays pending
// for the next read. At the end of input the buffer keeps what it held.
static void LOG_ReadReply(char* reply)
{
    int ch = getchar();
    if (ch != EOF)
        reply[0] = (char)ch;
}

// Gain 64 for recording, then the zero offset of channel 0 as the mean of
// its next 1000 readings. Only channel 0 is corrected; the other channels
// keep an offset of 0.
static void LOG_MeasureOffset(void)
{
    LOG.endCalibration = 1;
    ADS1256_init(1);
    LOG.conversion /= 64;
    for (LOG.l = 0; LOG.l < 1; LOG.l++) {
        while (LOG.m < LOG_OFFSET_READINGS) {
            int32_t raw = (int32_t)ADS1256_GetChannalValue((uint8_t)LOG.l);
            LOG.acum[LOG.l] = (float)(LOG.acum[LOG.l] + raw * LOG.conversion);
            LOG.m++;
        }
        LOG.offset[LOG.l] = LOG.acum[LOG.l] / LOG_OFFSET_READINGS;
        printf(" offset: %f \r\n", (double)LOG.offset[LOG.l]);
    }
}

// Two reads: the first takes what the previous reply left pending (normally
// its line end), the second the first character of this answer.
static void LOG_ContinuePrompt(void)
{
    printf("\r\n Continue calibration (y/n)? \r\n");
    LOG_ReadReply(LOG.c2);
    LOG_ReadReply(LOG.c2);
    printf("\r\n");
    if (strcmp(LOG.c2, "y") == 0)
        LOG.k = 0;
    else if (strcmp(LOG.c2, "n") == 0)
        LOG_MeasureOffset();
    // Any other answer changes nothing: k runs on past 1000 and the prompt,
    // raised only when k reaches 1000, does not come again.
}

void LOG_Calibrate(void)
{
    int i;

    printf("\r\n Introduce the number of channels to read (1-4):\r\n");
    LOG_ReadReply(LOG.c);
    printf("\r\n");
    LOG.num = (unsigned char)LOG.c[0] - '0';
    printf(" %d ", LOG.num);
    // The sample buffer, the offsets and the differential pairs number four;
    // a sweep of no channel would never read, show or reach a prompt.
    if (LOG.num > LOG_CHANNELS)
        LOG.num = LOG_CHANNELS;
    if (LOG.num < 1)
        LOG.num = 1;
    printf("\r\n Starting calibration mode...\r\n");

    // The prompt can come in the middle of a sweep (three channels); the
    // sweep is finished either way, so the end is tested between sweeps.
    while (LOG.endCalibration == 0) {
        for (i = 0; i < LOG.num; i++) {
            int32_t raw = (int32_t)ADS1256_GetChannalValue((uint8_t)i);
            printf("%d %f mV    %i\r\n", i, raw * LOG.conversion, LOG.k);
            printf("\033[1A");
            LOG.k++;
            if (LOG.k == LOG_READINGS_PER_PROMPT)
                LOG_ContinuePrompt();
        }
    }
}

void LOG_StartRecording(void)
{
    // A log that cannot be written is found out now, not when the first
    // block is due 81 s (or 13.5 minutes) into the recording.
    int err = LOG_CheckAppendable(LOG_FILE_NAME);
    if (err != 0)
        LOG_AppendFailed(err);
    // ad_logger stops when the sweep counter reaches 100000. The counter
    // counts from 1, where the offset measurement's loop over channel 0 leaves
    // it, so a complete run records 99,999 sweeps.
    LOG.l = 1;
    LOG.j = 0;
    LOG_BlockClear();
    LOG.startms = timeInMilliseconds();
    LOG.recording = 1;
}

void LOG_CompleteSweep(void)
{
    int64_t row = (int64_t)LOG.n * LOG.blockSweeps + LOG.j;
    int32_t sweep[LOG_CHANNELS];
    for (int i = 0; i < LOG.num && i < LOG_CHANNELS; i++)
        sweep[i] = LOG.dataBufferSignal[i][LOG.j];
    int err = LOG_BlockAddSweep(LOG.layout, sweep, LOG.num, row, LOG.conversion, LOG.offset);
    if (err != 0) {
        // Only rows of values of 1e16 mV or more can be refused; a converter
        // code at the logger's scales stays below 1e4 mV. Keep the block so
        // far, and stop rather than log less than was read.
        if (LOG.j > 0)
            LOG_WriteBlock();
        LOG_AppendFailed(err);
    }
    LOG.j++;
    LOG.l++;
}

void LOG_Sweep(void)
{
    int i;

    for (i = 0; i < LOG.num; i++) {
        int32_t raw = (int32_t)ADS1256_GetChannalValue((uint8_t)i);
        LOG.dataBufferSignal[i][LOG.j] = raw;
        // The sweep is recorded as soon as its last reading is stored: a
        // signal while that reading is shown keeps it.
        if (i == LOG.num - 1)
            LOG_CompleteSweep();
        printf(" %d %f mV    %i\r\n", i, raw * LOG.conversion - (double)LOG.offset[i], LOG.k);
        printf("\033[1A");
    }
    if (LOG.j == LOG.blockSweeps)
        LOG_WriteBlock();
}

void LOG_EndRecording(void)
{
    if (LOG.j > 0)
        LOG_WriteBlock();
    LOG.recording = 0; // every sweep is in the file: nothing left to flush
}

void LOG_WriteBlock(void)
{
    sigset_t previous;
    // An end signal now waits until the block is whole (and synced) in the
    // file and the buffer is empty again; then the handler finds nothing
    // left to append. Unblocked, SIGTERM or SIGHUP would cut the write short
    // mid-row.
    sigprocmask(SIG_BLOCK, &LOG_EndSignals, &previous);

    int err = LOG_AppendBlock();
    if (err != 0) {
        // The file holds only whole blocks, but logging has failed: stop
        // now rather than record into nothing.
        LOG_AppendFailed(err);
    }
    LOG_BlockClear();
    LOG.k = LOG.j; // the row counter of the write, shown by the live display
    LOG.j = 0;
    LOG.n++;

    sigprocmask(SIG_SETMASK, &previous, NULL);
}
