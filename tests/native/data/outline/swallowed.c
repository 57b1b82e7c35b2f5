#include <pthread.h>

static pthread_mutex_t mu;

int first(int x) {
    pthread_mutex_lock(&mu);
    if (x) {
        return 1;
    }
    return 0;

int second(void) {
    return 2;
}

static int third = 3;

int fourth(void) {
    int local = 4;
    return local;
}
