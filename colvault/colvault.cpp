// Placeholder bodies so that everything depending on the interface links; the real store
// replaces them.
#include "colvault/colvault.h"

#define CVL_STUB_TYPED(suffix, ctype)                                                              \
    extern "C" int colvault_gets_##suffix(colvault_t *, const char *, ctype **, size_t *) {        \
        return CVL_ERR_GENERIC;                                                                    \
    }                                                                                              \
    extern "C" int colvault_puts_##suffix(colvault_t *, const char *, const ctype *, size_t,       \
                                          int) {                                                   \
        return CVL_ERR_GENERIC;                                                                    \
    }                                                                                              \
    extern "C" int colvault_oputs_##suffix(colvault_t *, const char *, ctype *, size_t, int) {     \
        return CVL_ERR_GENERIC;                                                                    \
    }

CVL_STUB_TYPED(int8, int8_t)
CVL_STUB_TYPED(uint8, uint8_t)
CVL_STUB_TYPED(int16, int16_t)
CVL_STUB_TYPED(uint16, uint16_t)
CVL_STUB_TYPED(int32, int32_t)
CVL_STUB_TYPED(uint32, uint32_t)
CVL_STUB_TYPED(int64, int64_t)
CVL_STUB_TYPED(uint64, uint64_t)
CVL_STUB_TYPED(float32, float)
CVL_STUB_TYPED(float64, double)

extern "C" {
int colvault_open(colvault_t *, const char *, const char *, int) {
    return CVL_ERR_GENERIC;
}
int colvault_openf(colvault_t *, FILE *, const char *, int) {
    return CVL_ERR_GENERIC;
}
int colvault_close(colvault_t *) {
    return 0;
}
int colvault_contains(const colvault_t *, const char *, size_t) {
    return CVL_ERR_GENERIC;
}
int colvault_containss(const colvault_t *, const char *) {
    return CVL_ERR_GENERIC;
}
int colvault_get(colvault_t *, const char *, size_t, void **, size_t *, int *) {
    return CVL_ERR_GENERIC;
}
int colvault_gets(colvault_t *, const char *, void **, size_t *, int *) {
    return CVL_ERR_GENERIC;
}
int colvault_put(colvault_t *, const char *, size_t, const void *, size_t, int, int) {
    return CVL_ERR_GENERIC;
}
int colvault_puts(colvault_t *, const char *, const void *, size_t, int, int) {
    return CVL_ERR_GENERIC;
}
int colvault_oput(colvault_t *, const char *, size_t, void *, size_t, int, int) {
    return CVL_ERR_GENERIC;
}
int colvault_oputs(colvault_t *, const char *, void *, size_t, int, int) {
    return CVL_ERR_GENERIC;
}
void colvault_print_state(const colvault_t *, FILE *) {}
const char *cvl_strerror(int) {
    return "Unknown error";
}
cvl_version_t cvl_version(void) {
    return {CVL_VERSION_MAJOR, CVL_VERSION_MINOR, CVL_VERSION_PATCH};
}
}
