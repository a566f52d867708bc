/* The receiver library's C interface, as the stand-in implements it: a
 * configuration record and a callback record handed to uxplay_start, then
 * uxplay_stop. Every callback receives the callback record's ctx first. */
#ifndef UXPLAY_STANDIN_H
#define UXPLAY_STANDIN_H

#include <stdint.h>

typedef struct {
    const char *name; /* service name, NUL-terminated UTF-8 */
    int32_t fps;      /* requested frame rate */
    int32_t flag;     /* third field: the host passes 1 */
    void *reserved;   /* fourth field: the host passes null */
} standin_config;

typedef struct {
    void *ctx;
    void (*video_data)(void *ctx, const uint8_t *data, int32_t len, int32_t value, uint64_t stamp);
    void (*video_flush)(void *ctx);
    void (*video_size)(void *ctx, float width, float height);
    void (*video_codec)(void *ctx, int32_t codec);
    void (*connected)(void *ctx, const char *a, const char *b, const char *c);
    void (*disconnected)(void *ctx);
    void (*log)(void *ctx, int32_t level, const char *text);
} standin_callbacks;

/* 0 when started; -2 when a receiver already runs in this process. */
int32_t uxplay_start(const standin_config *config, const standin_callbacks *callbacks);
void uxplay_stop(void);

#endif
