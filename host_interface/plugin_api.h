/* Plugin.dll: the thirteen functions a host calls.
 *
 * 32-bit Windows, exported by name and ordinal, undecorated, C calling
 * convention (the caller removes the arguments). Texts are pointers to
 * NUL-terminated bytes in the ANSI code page; a null pointer is an empty
 * text. The plug-in copies every text during the call, and every pointer it
 * returns points to a constant it owns: read it, never write or free it.
 *
 * While a job runs, the host's window receives message 2247 (wParam 1,
 * lParam the address of a NUL-terminated statement):
 *     ArcFileName$ = '<name of the file>'
 *     ArcProgress$ = '<percentage of files done>'
 * (or of bytes written, for a job that asked for it: PLUGIN_PROGRESS_BY_BYTES)
 *
 * The names come from the archive and are in the ANSI code page. The end of
 * a job and how it went are read with GetData (a PLUGIN_JOB_ number) and
 * GetFile (the same in a short English text), see below.
 */
#ifndef PLUGIN_API_H
#define PLUGIN_API_H

#include <stdint.h>

#if defined(_WIN32)
#define PLUGIN_CALL __cdecl
#else
#define PLUGIN_CALL
#endif

#ifdef __cplusplus
#define PLUGIN_NOTHROW noexcept
extern "C" {
#else
#define PLUGIN_NOTHROW
#endif

/* Information */
const char* PLUGIN_CALL Copyright(void) PLUGIN_NOTHROW;     /* 1: the copyright text */
const char* PLUGIN_CALL GetShortInfo(void) PLUGIN_NOTHROW;  /* 2: a one-line description */
const char* PLUGIN_CALL GetInfo(void) PLUGIN_NOTHROW;       /* 3: a contact address */
int32_t PLUGIN_CALL GetType(void) PLUGIN_NOTHROW;           /* 4: always 0 */

/* Settings the host hands over */
void PLUGIN_CALL SetPath(const char* path) PLUGIN_NOTHROW;          /* 5 */
void PLUGIN_CALL SetParentWindow(uintptr_t window) PLUGIN_NOTHROW;  /* 6: receives the statements */
void PLUGIN_CALL Draw(void) PLUGIN_NOTHROW;                         /* 7: does nothing */
void PLUGIN_CALL SetFile(const char* path) PLUGIN_NOTHROW;          /* 8: archive first, then folder */
const char* PLUGIN_CALL GetFile(void) PLUGIN_NOTHROW;               /* 9: the job's outcome as text */
void PLUGIN_CALL SetData(int32_t value) PLUGIN_NOTHROW;             /* 10 */
int32_t PLUGIN_CALL GetData(void) PLUGIN_NOTHROW;                   /* 11: the job's outcome, PLUGIN_JOB_ */

/* The job */
void PLUGIN_CALL Exit(void) PLUGIN_NOTHROW;     /* 12: asks a running extraction to stop */
void PLUGIN_CALL Extract(void) PLUGIN_NOTHROW;  /* 13: extracts the archive into the folder */

#ifdef __cplusplus
}
#endif

/* The statements: message number and the variables they assign. */
#define PLUGIN_STATEMENT_MESSAGE  2247 /* 0x08C7, sent with wParam 1 */
#define PLUGIN_FILE_NAME_VARIABLE "ArcFileName$"
#define PLUGIN_PROGRESS_VARIABLE  "ArcProgress$"

/* Progress by bytes. SetData(PLUGIN_PROGRESS_BY_BYTES) as the newest SetData
 * value when Extract is called makes that job's ArcProgress$ the percentage
 * of the archive's bytes written so far: a whole number from 0 to 100 that
 * never falls, sent with each name as usual and also whenever it moves while
 * a file is written (a hundred statements more at most), and 100 only once
 * every entry is written, after the last name. Archives under 4 MiB, too
 * small for the library's figures (whole MiB), count files finished instead.
 * Any other value, or none, keeps the percentage of files named. */
#define PLUGIN_PROGRESS_BY_BYTES 0x42595445 /* 1112101957, "BYTE" in ASCII */

/* What GetData answers: the state of the most recent job that Extract
 * started. GetFile answers the same as a short English text ("" before the
 * first job), e.g. "done: 213 entries" or "failed: the extraction library
 * reported error -1". Both are safe to call from the host's thread at any
 * time; the text stays readable until the next GetFile call. */
#define PLUGIN_JOB_NONE          0 /* no job has been started */
#define PLUGIN_JOB_RUNNING       1 /* queued behind an earlier job, or running */
#define PLUGIN_JOB_DONE          2 /* finished: every entry extracted */
#define PLUGIN_JOB_STOPPED       3 /* stopped by Exit */
#define PLUGIN_JOB_NOTHING_TO_DO 4 /* the archive is missing or a folder, or no destination */
#define PLUGIN_JOB_LIBRARY_ERROR 5 /* unarc.dll reported an error (its code is in the text) */
#define PLUGIN_JOB_NO_LIBRARY    6 /* unarc.dll not found, or without FreeArcExtract */
#define PLUGIN_JOB_LIBRARY_FAULT 7 /* unarc.dll faulted; the fault was contained */
#define PLUGIN_JOB_REFUSED_ENTRY 8 /* an entry would have left the destination or is no
                                      file name; the job ended there */

/* The longest text GetFile gives, its terminating NUL included: a host may
 * copy it into a buffer of this many bytes. Names and paths in a text are
 * cut to 255 characters followed by "...". */
#define PLUGIN_LONGEST_TEXT 1024

#endif
