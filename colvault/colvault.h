/* colvault: a self-describing binary container of named, typed, one-dimensional arrays.
 *
 * A store is opened on a file name or on a stream the caller opened, in read ("r"), write
 * ("w") or append ("a") mode. Read mode loads the header, item descriptors and keys at
 * open and the arrays either all at open (CVL_READ_ALL) or one by one on first get. Write
 * mode collects items in memory; the file is written when the store is closed.
 *
 * Every function returning int gives 0 (or a documented non-negative value) on success
 * and one of the negative CVL_ERR_* codes on failure; cvl_strerror renders them. */
#ifndef COLVAULT_H
#define COLVAULT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CVL_API __attribute__((visibility("default")))

/* Library version, as returned by cvl_version. */
#define CVL_VERSION_MAJOR 2
#define CVL_VERSION_MINOR 1
#define CVL_VERSION_PATCH 1

/* File format version written into every store and the only major version read. */
#define CVL_FILE_VERSION_MAJOR 1
#define CVL_FILE_VERSION_MINOR 0

/* Fixed sizes of the file layout. */
#define CVL_MAGIC_SIZE 8
#define CVL_HEADER_SIZE 64
#define CVL_ITEM_DESCRIPTOR_SIZE 64
#define CVL_ARRAY_ALIGN 8

/* Element type codes. */
#define CVL_INT8 0
#define CVL_UINT8 1
#define CVL_INT16 2
#define CVL_UINT16 3
#define CVL_INT32 4
#define CVL_UINT32 5
#define CVL_INT64 6
#define CVL_UINT64 7
#define CVL_FLOAT32 8
#define CVL_FLOAT64 9
#define CVL_NUM_TYPES 10

/* Open modes recorded in colvault_t.mode. */
#define CVL_READ_MODE 1
#define CVL_WRITE_MODE 2

/* Open flags. */
#define CVL_READ_ALL (1 << 0)
#define CVL_GET_TAKES_OWNERSHIP (1 << 1)
/* Put flag: record the caller's array instead of copying it. */
#define CVL_BORROWS_ARRAY (1 << 8)
/* Set by the library in colvault_t.flags when it opened the stream itself. */
#define CVL_OWN_FILE (1 << 14)

/* Error codes. */
#define CVL_ERR_GENERIC (-1)
#define CVL_ERR_IO (-2)
#define CVL_ERR_BAD_MODE (-3)
#define CVL_ERR_NO_MEMORY (-4)
#define CVL_ERR_BAD_FILE_FORMAT (-5)
#define CVL_ERR_VERSION_TOO_OLD (-6)
#define CVL_ERR_VERSION_TOO_NEW (-7)
#define CVL_ERR_BAD_TYPE (-8)
#define CVL_ERR_EMPTY_KEY (-9)
#define CVL_ERR_DUPLICATE_KEY (-10)
#define CVL_ERR_KEY_NOT_FOUND (-11)
#define CVL_ERR_ILLEGAL_OPERATION (-12)
#define CVL_ERR_TYPE_MISMATCH (-13)
#define CVL_ERR_EOF (-14)
#define CVL_ERR_BAD_FLAGS (-15)

/* One named array. In read mode key points into the store's key_buffer; in write mode it
 * is the item's own copy. array is owned by the store (copied, adopted or read from the
 * file) and freed at close unless a get handed it to the caller; borrowed_array is the
 * caller's array recorded by a borrowing put and is never freed by the store. */
typedef struct {
    int32_t type;
    size_t key_len;
    size_t array_len;
    char *key;
    void *borrowed_array;
    void *array;
    size_t key_start;
    size_t array_start;
} cvl_item_t;

/* A store handle: a plain record owned by the caller and filled by the library. */
typedef struct {
    int32_t flags;
    int32_t mode;
    int32_t file_version[2];
    size_t num_items;
    cvl_item_t *items;
    FILE *file;
    size_t file_size;
    /* Stream position of the store's first byte (read mode), 64-bit so that stores lying
     * beyond 2 GiB in a stream can be reached. */
    int64_t file_offset;
    char *key_buffer;
    /* A store opened by name for writing or appending goes through the library's safe file
     * writer (a temporary beside the file, renamed over it only once the store is written
     * whole); its record lives here until close. NULL otherwise. */
    void *output;
} colvault_t;

typedef struct {
    int major;
    int minor;
    int patch;
} cvl_version_t;

/* Opening and closing. A handle that was passed to an open, successful or not, must be
 * passed to colvault_close exactly once; close leaves it zeroed and reusable. */
CVL_API int colvault_open(colvault_t *self, const char *filename, const char *mode, int flags);
/* As colvault_open on a stream the caller opened and keeps: the store never closes it. In
 * write mode, close writes the store and flushes the stream, so a failed write shows. */
CVL_API int colvault_openf(colvault_t *self, FILE *file, const char *mode, int flags);
CVL_API int colvault_close(colvault_t *self);

/* 1 if the key is present, 0 if absent, a negative code for any other failure. */
CVL_API int colvault_contains(const colvault_t *self, const char *key, size_t key_len);
CVL_API int colvault_containss(const colvault_t *self, const char *key);

/* Look an item up and return its array, element count and type code. The array belongs
 * to the store until close unless the store was opened with CVL_GET_TAKES_OWNERSHIP, in
 * which case the caller frees it with free(). */
CVL_API int colvault_get(colvault_t *self, const char *key, size_t key_len, void **array,
                         size_t *array_len, int *type);
CVL_API int colvault_gets(colvault_t *self, const char *key, void **array, size_t *array_len,
                          int *type);

/* Copies elements start .. start + count - 1 of an array, of the given type, into dest, reading
 * them from the file when the array is not in memory: a large array can be read in pieces
 * without loading it. The store keeps nothing. A stored type other than type gives
 * CVL_ERR_TYPE_MISMATCH; a range beyond the array's end, CVL_ERR_GENERIC; a file that ends
 * before the range does, CVL_ERR_BAD_FILE_FORMAT. */
CVL_API int colvault_read_range(colvault_t *self, const char *key, size_t key_len, int type,
                                size_t start, size_t count, void *dest);

/* Typed getters: colvault_gets that also requires the stored type. The outputs are filled
 * before a type mismatch is reported. */
CVL_API int colvault_gets_int8(colvault_t *self, const char *key, int8_t **array,
                               size_t *array_len);
CVL_API int colvault_gets_uint8(colvault_t *self, const char *key, uint8_t **array,
                                size_t *array_len);
CVL_API int colvault_gets_int16(colvault_t *self, const char *key, int16_t **array,
                                size_t *array_len);
CVL_API int colvault_gets_uint16(colvault_t *self, const char *key, uint16_t **array,
                                 size_t *array_len);
CVL_API int colvault_gets_int32(colvault_t *self, const char *key, int32_t **array,
                                size_t *array_len);
CVL_API int colvault_gets_uint32(colvault_t *self, const char *key, uint32_t **array,
                                 size_t *array_len);
CVL_API int colvault_gets_int64(colvault_t *self, const char *key, int64_t **array,
                                size_t *array_len);
CVL_API int colvault_gets_uint64(colvault_t *self, const char *key, uint64_t **array,
                                 size_t *array_len);
CVL_API int colvault_gets_float32(colvault_t *self, const char *key, float **array,
                                  size_t *array_len);
CVL_API int colvault_gets_float64(colvault_t *self, const char *key, double **array,
                                  size_t *array_len);

/* Add an item whose array is copied, or recorded with CVL_BORROWS_ARRAY (the array must
 * then stay valid and unchanged until close). */
CVL_API int colvault_put(colvault_t *self, const char *key, size_t key_len, const void *array,
                         size_t array_len, int type, int flags);
CVL_API int colvault_puts(colvault_t *self, const char *key, const void *array, size_t array_len,
                          int type, int flags);

/* Add an item and adopt the array (which must come from malloc); on failure the array
 * stays the caller's. flags must be 0. */
CVL_API int colvault_oput(colvault_t *self, const char *key, size_t key_len, void *array,
                          size_t array_len, int type, int flags);
CVL_API int colvault_oputs(colvault_t *self, const char *key, void *array, size_t array_len,
                           int type, int flags);

/* Typed copying (or borrowing) puts. */
CVL_API int colvault_puts_int8(colvault_t *self, const char *key, const int8_t *array,
                               size_t array_len, int flags);
CVL_API int colvault_puts_uint8(colvault_t *self, const char *key, const uint8_t *array,
                                size_t array_len, int flags);
CVL_API int colvault_puts_int16(colvault_t *self, const char *key, const int16_t *array,
                                size_t array_len, int flags);
CVL_API int colvault_puts_uint16(colvault_t *self, const char *key, const uint16_t *array,
                                 size_t array_len, int flags);
CVL_API int colvault_puts_int32(colvault_t *self, const char *key, const int32_t *array,
                                size_t array_len, int flags);
CVL_API int colvault_puts_uint32(colvault_t *self, const char *key, const uint32_t *array,
                                 size_t array_len, int flags);
CVL_API int colvault_puts_int64(colvault_t *self, const char *key, const int64_t *array,
                                size_t array_len, int flags);
CVL_API int colvault_puts_uint64(colvault_t *self, const char *key, const uint64_t *array,
                                 size_t array_len, int flags);
CVL_API int colvault_puts_float32(colvault_t *self, const char *key, const float *array,
                                  size_t array_len, int flags);
CVL_API int colvault_puts_float64(colvault_t *self, const char *key, const double *array,
                                  size_t array_len, int flags);

/* Typed adopting puts. */
CVL_API int colvault_oputs_int8(colvault_t *self, const char *key, int8_t *array, size_t array_len,
                                int flags);
CVL_API int colvault_oputs_uint8(colvault_t *self, const char *key, uint8_t *array,
                                 size_t array_len, int flags);
CVL_API int colvault_oputs_int16(colvault_t *self, const char *key, int16_t *array,
                                 size_t array_len, int flags);
CVL_API int colvault_oputs_uint16(colvault_t *self, const char *key, uint16_t *array,
                                  size_t array_len, int flags);
CVL_API int colvault_oputs_int32(colvault_t *self, const char *key, int32_t *array,
                                 size_t array_len, int flags);
CVL_API int colvault_oputs_uint32(colvault_t *self, const char *key, uint32_t *array,
                                  size_t array_len, int flags);
CVL_API int colvault_oputs_int64(colvault_t *self, const char *key, int64_t *array,
                                 size_t array_len, int flags);
CVL_API int colvault_oputs_uint64(colvault_t *self, const char *key, uint64_t *array,
                                  size_t array_len, int flags);
CVL_API int colvault_oputs_float32(colvault_t *self, const char *key, float *array,
                                   size_t array_len, int flags);
CVL_API int colvault_oputs_float64(colvault_t *self, const char *key, double *array,
                                   size_t array_len, int flags);

/* Diagnostic dump for people; no fixed format. */
CVL_API void colvault_print_state(const colvault_t *self, FILE *out);

CVL_API const char *cvl_strerror(int err);
CVL_API cvl_version_t cvl_version(void);

#ifdef __cplusplus
}
#endif

#endif
