/* A stand-in for the AirPlay receiver library. uxplay_start copies the callback
 * record, then runs a script on a thread of its own, calling the host back as a
 * real receiver would from its network threads.
 *
 * VELMORA_UXPLAY_SCRIPT names the script file, one command per line:
 *   return N             uxplay_start returns N and starts nothing
 *   connected A B C      connected callback with three texts ("-" stands for null)
 *   video FILE CHUNK     the file's bytes as video data in CHUNK-byte pieces
 *                        (value = piece index, stamp = 1000 x index)
 *   video_empty          video data with a null pointer, then with length 0
 *   flush | disconnected | size W H | codec N | log LEVEL TEXT...
 *   fill N               N log callbacks "fill <i>"
 *   null_ctx             every callback once with a null ctx
 *   wait_stop            waits until uxplay_stop is called
 *   wait_file PATH       waits until PATH exists (or uxplay_stop is called), at
 *                        most 60 s, so a test can order its own steps between events
 * VELMORA_UXPLAY_LOG names a file where every step is appended as one line
 * ("start name=... fps=... third=... fourth=...", "begin <cmd>", "end <cmd>",
 * "stop"), flushed at once so a test can follow the thread. With NO_STOP defined
 * the library has no uxplay_stop. */
#define _DEFAULT_SOURCE /* usleep */
#include "uxplay_standin.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stop_cond = PTHREAD_COND_INITIALIZER;
static int running = 0;
static int stopping = 0;
static pthread_t worker;
static standin_callbacks cb;
static char script_path[4096];

static void note(const char *fmt, ...) {
    const char *path = getenv("VELMORA_UXPLAY_LOG");
    if (!path) return;
    FILE *f = fopen(path, "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

static const char *arg_or_null(const char *s) { return strcmp(s, "-") == 0 ? NULL : s; }

static void send_video(const char *file, long chunk) {
    FILE *f = fopen(file, "rb");
    if (!f || chunk <= 0) {
        if (f) fclose(f);
        note("cannot read %s", file);
        return;
    }
    uint8_t *buf = malloc((size_t)chunk);
    size_t n;
    int32_t index = 0;
    while ((n = fread(buf, 1, (size_t)chunk, f)) > 0) {
        cb.video_data(cb.ctx, buf, (int32_t)n, index, (uint64_t)index * 1000u);
        ++index;
    }
    free(buf);
    fclose(f);
}

static void run_line(char *line) {
    char a[1024], b[1024], c[1024];
    long n = 0;
    int text_at = 0;
    float w = 0, h = 0;
    if (sscanf(line, "connected %1023s %1023s %1023s", a, b, c) == 3) {
        cb.connected(cb.ctx, arg_or_null(a), arg_or_null(b), arg_or_null(c));
    } else if (sscanf(line, "video %1023s %ld", a, &n) == 2) {
        send_video(a, n);
    } else if (strcmp(line, "video_empty") == 0) {
        static const uint8_t one = 1;
        cb.video_data(cb.ctx, NULL, 4, 0, 0);
        cb.video_data(cb.ctx, &one, 0, 0, 0);
    } else if (strcmp(line, "flush") == 0) {
        cb.video_flush(cb.ctx);
    } else if (strcmp(line, "disconnected") == 0) {
        cb.disconnected(cb.ctx);
    } else if (sscanf(line, "size %f %f", &w, &h) == 2) {
        cb.video_size(cb.ctx, w, h);
    } else if (sscanf(line, "codec %ld", &n) == 1) {
        cb.video_codec(cb.ctx, (int32_t)n);
    } else if (strncmp(line, "log ", 4) == 0 && sscanf(line, "log %ld %n", &n, &text_at) >= 1 && text_at > 0) {
        cb.log(cb.ctx, (int32_t)n, line + text_at);
    } else if (sscanf(line, "fill %ld", &n) == 1) {
        for (long i = 0; i < n; ++i) {
            snprintf(a, sizeof a, "fill %ld", i);
            cb.log(cb.ctx, 0, a);
        }
    } else if (strcmp(line, "null_ctx") == 0) {
        static const uint8_t one = 1;
        cb.video_data(NULL, &one, 1, 0, 0);
        cb.video_flush(NULL);
        cb.video_size(NULL, 1, 1);
        cb.video_codec(NULL, 0);
        cb.connected(NULL, "a", "b", "c");
        cb.disconnected(NULL);
        cb.log(NULL, 0, "x");
    } else if (sscanf(line, "wait_file %1023s", a) == 1) {
        for (int i = 0; i < 6000; ++i) {
            pthread_mutex_lock(&lock);
            const int stop_now = stopping;
            pthread_mutex_unlock(&lock);
            if (stop_now || access(a, F_OK) == 0) break;
            usleep(10000);
        }
    } else if (strcmp(line, "wait_stop") == 0) {
        pthread_mutex_lock(&lock);
        while (!stopping) pthread_cond_wait(&stop_cond, &lock);
        pthread_mutex_unlock(&lock);
    }
}

static void *run_script(void *unused) {
    (void)unused;
    FILE *f = fopen(script_path, "r");
    if (!f) return NULL;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!line[0] || strncmp(line, "return ", 7) == 0) continue;
        note("begin %s", line);
        run_line(line);
        note("end %s", line);
    }
    fclose(f);
    note("script done");
    return NULL;
}

/* The value of a "return N" line, or 0. */
static int32_t scripted_return(void) {
    FILE *f = fopen(script_path, "r");
    if (!f) return 0;
    char line[4096];
    long n = 0;
    int32_t rc = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "return %ld", &n) == 1) rc = (int32_t)n;
    fclose(f);
    return rc;
}

int32_t uxplay_start(const standin_config *config, const standin_callbacks *callbacks) {
    pthread_mutex_lock(&lock);
    if (running) {
        pthread_mutex_unlock(&lock);
        note("start refused: already running");
        return -2;
    }
    const char *script = getenv("VELMORA_UXPLAY_SCRIPT");
    snprintf(script_path, sizeof script_path, "%s", script ? script : "");
    note("start name=%s fps=%d third=%d fourth=%s", config->name, config->fps, config->flag,
         config->reserved ? "set" : "null");
    int32_t rc = scripted_return();
    if (rc != 0) {
        pthread_mutex_unlock(&lock);
        return rc;
    }
    cb = *callbacks; /* the record is only read during this call */
    running = 1;
    stopping = 0;
    pthread_create(&worker, NULL, run_script, NULL);
    pthread_mutex_unlock(&lock);
    return 0;
}

#ifndef NO_STOP
void uxplay_stop(void) {
    pthread_mutex_lock(&lock);
    note("stop");
    if (!running) {
        pthread_mutex_unlock(&lock);
        return;
    }
    stopping = 1;
    pthread_cond_broadcast(&stop_cond);
    pthread_mutex_unlock(&lock);
    /* Like a real receiver: stop returns once its threads have ended. */
    pthread_join(worker, NULL);
    pthread_mutex_lock(&lock);
    running = 0;
    pthread_mutex_unlock(&lock);
    note("stopped");
}
#endif
