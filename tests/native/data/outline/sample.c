/*
 * Gathers small C declarations of many forms, such as macros, typedefs, tagged and untagged types,
 * prototypes, globals and functions with locals.
 */
#include <stdio.h>
#include "buffer.h"

#define BUF_MAX 4096
#define MIN(a, b) ((a) < (b) ? (a) : (b))

typedef unsigned long size_type;
typedef struct buffer buffer_t;
typedef struct {
    int x;
} point_t;

struct buffer {
    char *data;
    size_type len;
    int (*flush)(struct buffer *);
};

union value {
    int i;
    double d;
};

enum color { RED, GREEN = 2, BLUE };

struct buffer global_buffer;
static int counter = 0;
const char *names[8];
int answer = 42, other;
struct { int a; } anonymous_holder;
struct opaque;
struct opaque *handle;
struct pair { int a; } pair_value;

int open_buffer(struct buffer *b);

static int bump(void) {
    /* The static local keeps its count between calls: with counter at 0, the first call returns 1
       and the second 2. */
    static int local = 0;
    return ++local + counter;
}

char *buffer_data(struct buffer *b) {
    int unused = 0;
    return b->data;
}

int main(int argc, char **argv) {
    struct buffer b = {0};
    printf("%d\n", bump());
    return open_buffer(&b);
}
