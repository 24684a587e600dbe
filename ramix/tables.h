/* Tables of a genealogy: the eight column stores, the table collection that gathers them,
 * tree-sequence files, integrity checks and the algorithms that rewrite tables.
 *
 * Every table keeps its rows column by column. A fixed column holds one element per row;
 * a ragged column holds a data array plus an offset array X_offset of num_rows + 1
 * entries, row i owning data[X_offset[i]] up to data[X_offset[i + 1]]. Byte columns and
 * schemas are not NUL-terminated: lengths delimit them. */
#ifndef RAMIX_TABLES_H
#define RAMIX_TABLES_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <ramix/core.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tables ---- */

/* Bit 0 of a node's flags: the node is a sample. */
#define RMX_NODE_IS_SAMPLE (1u << 0)

/* rmx_edge_table_init / rmx_edge_table_copy: the edge table stores no metadata at all. */
#define RMX_NO_EDGE_METADATA (1u << 2)

/* Options of the equals functions (shared with the table collection). */
#define RMX_CMP_IGNORE_METADATA (1u << 2)
#define RMX_CMP_IGNORE_TIMESTAMPS (1u << 3)

/* Row records. get_row fills them with views into the table's own columns, valid until
 * the table next changes. Lengths count elements. The relation fields (an individual's
 * nodes, a site's mutations, a mutation's edge and inherited state) are filled only by a
 * tree sequence; a table leaves them null, 0 and RMX_NULL. */
typedef struct {
    rmx_id_t id;
    rmx_flags_t flags;
    const double *location;
    rmx_size_t location_length;
    const rmx_id_t *parents;
    rmx_size_t parents_length;
    const char *metadata;
    rmx_size_t metadata_length;
    const rmx_id_t *nodes;
    rmx_size_t nodes_length;
} rmx_individual_t;

typedef struct {
    rmx_id_t id;
    rmx_flags_t flags;
    double time;
    rmx_id_t population;
    rmx_id_t individual;
    const char *metadata;
    rmx_size_t metadata_length;
} rmx_node_t;

typedef struct {
    rmx_id_t id;
    rmx_id_t parent;
    rmx_id_t child;
    double left;
    double right;
    const char *metadata;
    rmx_size_t metadata_length;
} rmx_edge_t;

typedef struct {
    rmx_id_t id;
    rmx_id_t source;
    rmx_id_t dest;
    rmx_id_t node;
    double left;
    double right;
    double time;
    const char *metadata;
    rmx_size_t metadata_length;
} rmx_migration_t;

typedef struct {
    rmx_id_t id;
    rmx_id_t site;
    rmx_id_t node;
    rmx_id_t parent;
    double time;
    const char *derived_state;
    rmx_size_t derived_state_length;
    const char *metadata;
    rmx_size_t metadata_length;
    rmx_id_t edge;
    const char *inherited_state;
    rmx_size_t inherited_state_length;
} rmx_mutation_t;

typedef struct {
    rmx_id_t id;
    double position;
    const char *ancestral_state;
    rmx_size_t ancestral_state_length;
    const char *metadata;
    rmx_size_t metadata_length;
    const rmx_mutation_t *mutations;
    rmx_size_t mutations_length;
} rmx_site_t;

typedef struct {
    rmx_id_t id;
    const char *metadata;
    rmx_size_t metadata_length;
} rmx_population_t;

typedef struct {
    rmx_id_t id;
    const char *timestamp;
    rmx_size_t timestamp_length;
    const char *record;
    rmx_size_t record_length;
} rmx_provenance_t;

/* Tables. Each starts with its row count, capacity and growth step (0: the default
 * policy), then the same triple for every ragged column, the schema length, the column
 * arrays in column order (each ragged column followed by its offsets) and the schema. */
typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t location_length, max_location_length, max_location_length_increment;
    rmx_size_t parents_length, max_parents_length, max_parents_length_increment;
    rmx_size_t metadata_length, max_metadata_length, max_metadata_length_increment;
    rmx_size_t metadata_schema_length;
    rmx_flags_t *flags;
    double *location;
    rmx_size_t *location_offset;
    rmx_id_t *parents;
    rmx_size_t *parents_offset;
    char *metadata;
    rmx_size_t *metadata_offset;
    char *metadata_schema;
} rmx_individual_table_t;

typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t metadata_length, max_metadata_length, max_metadata_length_increment;
    rmx_size_t metadata_schema_length;
    rmx_flags_t *flags;
    double *time;
    rmx_id_t *population;
    rmx_id_t *individual;
    char *metadata;
    rmx_size_t *metadata_offset;
    char *metadata_schema;
} rmx_node_table_t;

/* With RMX_NO_EDGE_METADATA in options, metadata and metadata_offset stay null and
 * metadata_length stays 0. */
typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t metadata_length, max_metadata_length, max_metadata_length_increment;
    rmx_size_t metadata_schema_length;
    double *left;
    double *right;
    rmx_id_t *parent;
    rmx_id_t *child;
    char *metadata;
    rmx_size_t *metadata_offset;
    char *metadata_schema;
    rmx_flags_t options;
} rmx_edge_table_t;

typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t metadata_length, max_metadata_length, max_metadata_length_increment;
    rmx_size_t metadata_schema_length;
    double *left;
    double *right;
    rmx_id_t *node;
    rmx_id_t *source;
    rmx_id_t *dest;
    double *time;
    char *metadata;
    rmx_size_t *metadata_offset;
    char *metadata_schema;
} rmx_migration_table_t;

typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t ancestral_state_length, max_ancestral_state_length,
        max_ancestral_state_length_increment;
    rmx_size_t metadata_length, max_metadata_length, max_metadata_length_increment;
    rmx_size_t metadata_schema_length;
    double *position;
    char *ancestral_state;
    rmx_size_t *ancestral_state_offset;
    char *metadata;
    rmx_size_t *metadata_offset;
    char *metadata_schema;
} rmx_site_table_t;

typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t derived_state_length, max_derived_state_length, max_derived_state_length_increment;
    rmx_size_t metadata_length, max_metadata_length, max_metadata_length_increment;
    rmx_size_t metadata_schema_length;
    rmx_id_t *site;
    rmx_id_t *node;
    rmx_id_t *parent;
    double *time;
    char *derived_state;
    rmx_size_t *derived_state_offset;
    char *metadata;
    rmx_size_t *metadata_offset;
    char *metadata_schema;
} rmx_mutation_table_t;

typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t metadata_length, max_metadata_length, max_metadata_length_increment;
    rmx_size_t metadata_schema_length;
    char *metadata;
    rmx_size_t *metadata_offset;
    char *metadata_schema;
} rmx_population_table_t;

typedef struct {
    rmx_size_t num_rows, max_rows, max_rows_increment;
    rmx_size_t timestamp_length, max_timestamp_length, max_timestamp_length_increment;
    rmx_size_t record_length, max_record_length, max_record_length_increment;
    char *timestamp;
    rmx_size_t *timestamp_offset;
    char *record;
    rmx_size_t *record_offset;
} rmx_provenance_table_t;

/* Every table has the same family of operations. Return values: 0 (or the new row id
 * for add_row) on success, a negative RMX_ERR_* code on failure; equals returns whether
 * the tables are equal.
 *
 *   init (options)        empty table with capacity for 1 row and 1 element per ragged
 *                         column; must be freed even when it fails. Only the edge table
 *                         reads options (RMX_NO_EDGE_METADATA).
 *   free                  releases every column and the schema; safe to repeat.
 *   clear / truncate      drop rows, keep capacity and schema; truncating to more rows
 *                         than the table has gives RMX_ERR_BAD_TABLE_POSITION.
 *   set_max_*_increment   growth step for rows or a ragged column (0: doubling policy).
 *   takeset_columns       adopts the caller's rmx_malloc'd arrays (nothing is adopted on
 *                         error); set_columns copies after clearing; append_columns adds.
 *                         Arguments: num_rows, then every column in column order, ragged
 *                         columns followed by their num_rows + 1 offsets. Optional columns
 *                         may be null (ragged ones together with their offsets).
 *   add_row / update_row  one row from its values; update_row keeps every row's id.
 *   get_row               view of one row; out of range gives the table's bounds error.
 *   extend                appends rows of another table (row_indexes, or 0..num_rows-1).
 *   copy                  dest becomes an independent copy (RMX_NO_INIT: dest is already
 *                         initialised).
 *   equals                RMX_CMP_IGNORE_METADATA, RMX_CMP_IGNORE_TIMESTAMPS.
 *   keep_rows             keeps rows with a non-zero keep byte, in order; id_map (optional)
 *                         receives old id -> new id or RMX_NULL. Parents of individuals and
 *                         parents of mutations are remapped; a kept row referring to a
 *                         removed one gives RMX_ERR_KEEP_ROWS_MAP_TO_DELETED and changes
 *                         nothing.
 *   dump_text             tab-separated text; RMX_ERR_IO when writing fails.
 *   print_state           diagnostic text for people.
 *
 * Where they are defined (ramix/tables/tables.cpp; every one calls the column engine of
 * ramix/tables/columns.cpp with the table's column description):
 *   init, free, clear, truncate, set_max_rows_increment, get_row, extend, copy, equals,
 *   keep_rows, dump_text, print_state
 *                         the macro RMX_TABLE_FUNCTIONS, once per table;
 *   set_metadata_schema, set_max_metadata_length_increment
 *                         the macro RMX_METADATA_FUNCTIONS, once per table with metadata;
 *   set_max_X_length_increment of the other ragged columns
 *                         the macro RMX_INCREMENT_SETTER, once per column;
 *   takeset_columns, set_columns, append_columns, add_row, update_row
 *                         written out per table, since their arguments are the columns. */

/* Individuals */
RMX_API int rmx_individual_table_init(rmx_individual_table_t *self, rmx_flags_t options);
RMX_API int rmx_individual_table_free(rmx_individual_table_t *self);
RMX_API int rmx_individual_table_clear(rmx_individual_table_t *self);
RMX_API int rmx_individual_table_truncate(rmx_individual_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_individual_table_set_max_rows_increment(rmx_individual_table_t *self,
                                                        rmx_size_t max_rows_increment);
RMX_API int
rmx_individual_table_set_max_location_length_increment(rmx_individual_table_t *self,
                                                       rmx_size_t max_location_length_increment);
RMX_API int
rmx_individual_table_set_max_parents_length_increment(rmx_individual_table_t *self,
                                                      rmx_size_t max_parents_length_increment);
RMX_API int
rmx_individual_table_set_max_metadata_length_increment(rmx_individual_table_t *self,
                                                       rmx_size_t max_metadata_length_increment);
RMX_API int rmx_individual_table_takeset_columns(rmx_individual_table_t *self, rmx_size_t num_rows,
                                                 rmx_flags_t *flags, double *location,
                                                 rmx_size_t *location_offset, rmx_id_t *parents,
                                                 rmx_size_t *parents_offset, char *metadata,
                                                 rmx_size_t *metadata_offset);
RMX_API int rmx_individual_table_set_columns(rmx_individual_table_t *self, rmx_size_t num_rows,
                                             const rmx_flags_t *flags, const double *location,
                                             const rmx_size_t *location_offset,
                                             const rmx_id_t *parents,
                                             const rmx_size_t *parents_offset, const char *metadata,
                                             const rmx_size_t *metadata_offset);
RMX_API int rmx_individual_table_append_columns(
    rmx_individual_table_t *self, rmx_size_t num_rows, const rmx_flags_t *flags,
    const double *location, const rmx_size_t *location_offset, const rmx_id_t *parents,
    const rmx_size_t *parents_offset, const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_individual_table_set_metadata_schema(rmx_individual_table_t *self,
                                                     const char *metadata_schema,
                                                     rmx_size_t metadata_schema_length);
RMX_API rmx_id_t rmx_individual_table_add_row(rmx_individual_table_t *self, rmx_flags_t flags,
                                              const double *location, rmx_size_t location_length,
                                              const rmx_id_t *parents, rmx_size_t parents_length,
                                              const char *metadata, rmx_size_t metadata_length);
RMX_API int rmx_individual_table_get_row(const rmx_individual_table_t *self, rmx_id_t index,
                                         rmx_individual_t *row);
RMX_API int rmx_individual_table_update_row(rmx_individual_table_t *self, rmx_id_t index,
                                            rmx_flags_t flags, const double *location,
                                            rmx_size_t location_length, const rmx_id_t *parents,
                                            rmx_size_t parents_length, const char *metadata,
                                            rmx_size_t metadata_length);
RMX_API int rmx_individual_table_extend(rmx_individual_table_t *self,
                                        const rmx_individual_table_t *other, rmx_size_t num_rows,
                                        const rmx_id_t *row_indexes, rmx_flags_t options);
RMX_API int rmx_individual_table_copy(const rmx_individual_table_t *self,
                                      rmx_individual_table_t *dest, rmx_flags_t options);
RMX_API rmx_bool_t rmx_individual_table_equals(const rmx_individual_table_t *self,
                                               const rmx_individual_table_t *other,
                                               rmx_flags_t options);
RMX_API int rmx_individual_table_keep_rows(rmx_individual_table_t *self, const rmx_bool_t *keep,
                                           rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_individual_table_dump_text(const rmx_individual_table_t *self, FILE *out);
RMX_API void rmx_individual_table_print_state(const rmx_individual_table_t *self, FILE *out);

/* Nodes */
RMX_API int rmx_node_table_init(rmx_node_table_t *self, rmx_flags_t options);
RMX_API int rmx_node_table_free(rmx_node_table_t *self);
RMX_API int rmx_node_table_clear(rmx_node_table_t *self);
RMX_API int rmx_node_table_truncate(rmx_node_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_node_table_set_max_rows_increment(rmx_node_table_t *self,
                                                  rmx_size_t max_rows_increment);
RMX_API int
rmx_node_table_set_max_metadata_length_increment(rmx_node_table_t *self,
                                                 rmx_size_t max_metadata_length_increment);
RMX_API int rmx_node_table_takeset_columns(rmx_node_table_t *self, rmx_size_t num_rows,
                                           rmx_flags_t *flags, double *time, rmx_id_t *population,
                                           rmx_id_t *individual, char *metadata,
                                           rmx_size_t *metadata_offset);
RMX_API int rmx_node_table_set_columns(rmx_node_table_t *self, rmx_size_t num_rows,
                                       const rmx_flags_t *flags, const double *time,
                                       const rmx_id_t *population, const rmx_id_t *individual,
                                       const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_node_table_append_columns(rmx_node_table_t *self, rmx_size_t num_rows,
                                          const rmx_flags_t *flags, const double *time,
                                          const rmx_id_t *population, const rmx_id_t *individual,
                                          const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_node_table_set_metadata_schema(rmx_node_table_t *self, const char *metadata_schema,
                                               rmx_size_t metadata_schema_length);
RMX_API rmx_id_t rmx_node_table_add_row(rmx_node_table_t *self, rmx_flags_t flags, double time,
                                        rmx_id_t population, rmx_id_t individual,
                                        const char *metadata, rmx_size_t metadata_length);
RMX_API int rmx_node_table_get_row(const rmx_node_table_t *self, rmx_id_t index, rmx_node_t *row);
RMX_API int rmx_node_table_update_row(rmx_node_table_t *self, rmx_id_t index, rmx_flags_t flags,
                                      double time, rmx_id_t population, rmx_id_t individual,
                                      const char *metadata, rmx_size_t metadata_length);
RMX_API int rmx_node_table_extend(rmx_node_table_t *self, const rmx_node_table_t *other,
                                  rmx_size_t num_rows, const rmx_id_t *row_indexes,
                                  rmx_flags_t options);
RMX_API int rmx_node_table_copy(const rmx_node_table_t *self, rmx_node_table_t *dest,
                                rmx_flags_t options);
RMX_API rmx_bool_t rmx_node_table_equals(const rmx_node_table_t *self,
                                         const rmx_node_table_t *other, rmx_flags_t options);
RMX_API int rmx_node_table_keep_rows(rmx_node_table_t *self, const rmx_bool_t *keep,
                                     rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_node_table_dump_text(const rmx_node_table_t *self, FILE *out);
RMX_API void rmx_node_table_print_state(const rmx_node_table_t *self, FILE *out);

/* Edges */
RMX_API int rmx_edge_table_init(rmx_edge_table_t *self, rmx_flags_t options);
RMX_API int rmx_edge_table_free(rmx_edge_table_t *self);
RMX_API int rmx_edge_table_clear(rmx_edge_table_t *self);
RMX_API int rmx_edge_table_truncate(rmx_edge_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_edge_table_set_max_rows_increment(rmx_edge_table_t *self,
                                                  rmx_size_t max_rows_increment);
RMX_API int
rmx_edge_table_set_max_metadata_length_increment(rmx_edge_table_t *self,
                                                 rmx_size_t max_metadata_length_increment);
RMX_API int rmx_edge_table_takeset_columns(rmx_edge_table_t *self, rmx_size_t num_rows,
                                           double *left, double *right, rmx_id_t *parent,
                                           rmx_id_t *child, char *metadata,
                                           rmx_size_t *metadata_offset);
RMX_API int rmx_edge_table_set_columns(rmx_edge_table_t *self, rmx_size_t num_rows,
                                       const double *left, const double *right,
                                       const rmx_id_t *parent, const rmx_id_t *child,
                                       const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_edge_table_append_columns(rmx_edge_table_t *self, rmx_size_t num_rows,
                                          const double *left, const double *right,
                                          const rmx_id_t *parent, const rmx_id_t *child,
                                          const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_edge_table_set_metadata_schema(rmx_edge_table_t *self, const char *metadata_schema,
                                               rmx_size_t metadata_schema_length);
RMX_API rmx_id_t rmx_edge_table_add_row(rmx_edge_table_t *self, double left, double right,
                                        rmx_id_t parent, rmx_id_t child, const char *metadata,
                                        rmx_size_t metadata_length);
RMX_API int rmx_edge_table_get_row(const rmx_edge_table_t *self, rmx_id_t index, rmx_edge_t *row);
RMX_API int rmx_edge_table_update_row(rmx_edge_table_t *self, rmx_id_t index, double left,
                                      double right, rmx_id_t parent, rmx_id_t child,
                                      const char *metadata, rmx_size_t metadata_length);
RMX_API int rmx_edge_table_extend(rmx_edge_table_t *self, const rmx_edge_table_t *other,
                                  rmx_size_t num_rows, const rmx_id_t *row_indexes,
                                  rmx_flags_t options);
RMX_API int rmx_edge_table_copy(const rmx_edge_table_t *self, rmx_edge_table_t *dest,
                                rmx_flags_t options);
RMX_API rmx_bool_t rmx_edge_table_equals(const rmx_edge_table_t *self,
                                         const rmx_edge_table_t *other, rmx_flags_t options);
RMX_API int rmx_edge_table_keep_rows(rmx_edge_table_t *self, const rmx_bool_t *keep,
                                     rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_edge_table_dump_text(const rmx_edge_table_t *self, FILE *out);
RMX_API void rmx_edge_table_print_state(const rmx_edge_table_t *self, FILE *out);

/* Migrations */
RMX_API int rmx_migration_table_init(rmx_migration_table_t *self, rmx_flags_t options);
RMX_API int rmx_migration_table_free(rmx_migration_table_t *self);
RMX_API int rmx_migration_table_clear(rmx_migration_table_t *self);
RMX_API int rmx_migration_table_truncate(rmx_migration_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_migration_table_set_max_rows_increment(rmx_migration_table_t *self,
                                                       rmx_size_t max_rows_increment);
RMX_API int
rmx_migration_table_set_max_metadata_length_increment(rmx_migration_table_t *self,
                                                      rmx_size_t max_metadata_length_increment);
RMX_API int rmx_migration_table_takeset_columns(rmx_migration_table_t *self, rmx_size_t num_rows,
                                                double *left, double *right, rmx_id_t *node,
                                                rmx_id_t *source, rmx_id_t *dest, double *time,
                                                char *metadata, rmx_size_t *metadata_offset);
RMX_API int rmx_migration_table_set_columns(rmx_migration_table_t *self, rmx_size_t num_rows,
                                            const double *left, const double *right,
                                            const rmx_id_t *node, const rmx_id_t *source,
                                            const rmx_id_t *dest, const double *time,
                                            const char *metadata,
                                            const rmx_size_t *metadata_offset);
RMX_API int rmx_migration_table_append_columns(rmx_migration_table_t *self, rmx_size_t num_rows,
                                               const double *left, const double *right,
                                               const rmx_id_t *node, const rmx_id_t *source,
                                               const rmx_id_t *dest, const double *time,
                                               const char *metadata,
                                               const rmx_size_t *metadata_offset);
RMX_API int rmx_migration_table_set_metadata_schema(rmx_migration_table_t *self,
                                                    const char *metadata_schema,
                                                    rmx_size_t metadata_schema_length);
RMX_API rmx_id_t rmx_migration_table_add_row(rmx_migration_table_t *self, double left, double right,
                                             rmx_id_t node, rmx_id_t source, rmx_id_t dest,
                                             double time, const char *metadata,
                                             rmx_size_t metadata_length);
RMX_API int rmx_migration_table_get_row(const rmx_migration_table_t *self, rmx_id_t index,
                                        rmx_migration_t *row);
RMX_API int rmx_migration_table_update_row(rmx_migration_table_t *self, rmx_id_t index, double left,
                                           double right, rmx_id_t node, rmx_id_t source,
                                           rmx_id_t dest, double time, const char *metadata,
                                           rmx_size_t metadata_length);
RMX_API int rmx_migration_table_extend(rmx_migration_table_t *self,
                                       const rmx_migration_table_t *other, rmx_size_t num_rows,
                                       const rmx_id_t *row_indexes, rmx_flags_t options);
RMX_API int rmx_migration_table_copy(const rmx_migration_table_t *self, rmx_migration_table_t *dest,
                                     rmx_flags_t options);
RMX_API rmx_bool_t rmx_migration_table_equals(const rmx_migration_table_t *self,
                                              const rmx_migration_table_t *other,
                                              rmx_flags_t options);
RMX_API int rmx_migration_table_keep_rows(rmx_migration_table_t *self, const rmx_bool_t *keep,
                                          rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_migration_table_dump_text(const rmx_migration_table_t *self, FILE *out);
RMX_API void rmx_migration_table_print_state(const rmx_migration_table_t *self, FILE *out);

/* Sites */
RMX_API int rmx_site_table_init(rmx_site_table_t *self, rmx_flags_t options);
RMX_API int rmx_site_table_free(rmx_site_table_t *self);
RMX_API int rmx_site_table_clear(rmx_site_table_t *self);
RMX_API int rmx_site_table_truncate(rmx_site_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_site_table_set_max_rows_increment(rmx_site_table_t *self,
                                                  rmx_size_t max_rows_increment);
RMX_API int rmx_site_table_set_max_ancestral_state_length_increment(
    rmx_site_table_t *self, rmx_size_t max_ancestral_state_length_increment);
RMX_API int
rmx_site_table_set_max_metadata_length_increment(rmx_site_table_t *self,
                                                 rmx_size_t max_metadata_length_increment);
RMX_API int rmx_site_table_takeset_columns(rmx_site_table_t *self, rmx_size_t num_rows,
                                           double *position, char *ancestral_state,
                                           rmx_size_t *ancestral_state_offset, char *metadata,
                                           rmx_size_t *metadata_offset);
RMX_API int rmx_site_table_set_columns(rmx_site_table_t *self, rmx_size_t num_rows,
                                       const double *position, const char *ancestral_state,
                                       const rmx_size_t *ancestral_state_offset,
                                       const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_site_table_append_columns(rmx_site_table_t *self, rmx_size_t num_rows,
                                          const double *position, const char *ancestral_state,
                                          const rmx_size_t *ancestral_state_offset,
                                          const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_site_table_set_metadata_schema(rmx_site_table_t *self, const char *metadata_schema,
                                               rmx_size_t metadata_schema_length);
RMX_API rmx_id_t rmx_site_table_add_row(rmx_site_table_t *self, double position,
                                        const char *ancestral_state,
                                        rmx_size_t ancestral_state_length, const char *metadata,
                                        rmx_size_t metadata_length);
RMX_API int rmx_site_table_get_row(const rmx_site_table_t *self, rmx_id_t index, rmx_site_t *row);
RMX_API int rmx_site_table_update_row(rmx_site_table_t *self, rmx_id_t index, double position,
                                      const char *ancestral_state,
                                      rmx_size_t ancestral_state_length, const char *metadata,
                                      rmx_size_t metadata_length);
RMX_API int rmx_site_table_extend(rmx_site_table_t *self, const rmx_site_table_t *other,
                                  rmx_size_t num_rows, const rmx_id_t *row_indexes,
                                  rmx_flags_t options);
RMX_API int rmx_site_table_copy(const rmx_site_table_t *self, rmx_site_table_t *dest,
                                rmx_flags_t options);
RMX_API rmx_bool_t rmx_site_table_equals(const rmx_site_table_t *self,
                                         const rmx_site_table_t *other, rmx_flags_t options);
RMX_API int rmx_site_table_keep_rows(rmx_site_table_t *self, const rmx_bool_t *keep,
                                     rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_site_table_dump_text(const rmx_site_table_t *self, FILE *out);
RMX_API void rmx_site_table_print_state(const rmx_site_table_t *self, FILE *out);

/* Mutations. The time column is kept by bit pattern, so RMX_UNKNOWN_TIME survives. */
RMX_API int rmx_mutation_table_init(rmx_mutation_table_t *self, rmx_flags_t options);
RMX_API int rmx_mutation_table_free(rmx_mutation_table_t *self);
RMX_API int rmx_mutation_table_clear(rmx_mutation_table_t *self);
RMX_API int rmx_mutation_table_truncate(rmx_mutation_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_mutation_table_set_max_rows_increment(rmx_mutation_table_t *self,
                                                      rmx_size_t max_rows_increment);
RMX_API int rmx_mutation_table_set_max_derived_state_length_increment(
    rmx_mutation_table_t *self, rmx_size_t max_derived_state_length_increment);
RMX_API int
rmx_mutation_table_set_max_metadata_length_increment(rmx_mutation_table_t *self,
                                                     rmx_size_t max_metadata_length_increment);
RMX_API int rmx_mutation_table_takeset_columns(rmx_mutation_table_t *self, rmx_size_t num_rows,
                                               rmx_id_t *site, rmx_id_t *node, rmx_id_t *parent,
                                               double *time, char *derived_state,
                                               rmx_size_t *derived_state_offset, char *metadata,
                                               rmx_size_t *metadata_offset);
RMX_API int rmx_mutation_table_set_columns(rmx_mutation_table_t *self, rmx_size_t num_rows,
                                           const rmx_id_t *site, const rmx_id_t *node,
                                           const rmx_id_t *parent, const double *time,
                                           const char *derived_state,
                                           const rmx_size_t *derived_state_offset,
                                           const char *metadata, const rmx_size_t *metadata_offset);
RMX_API int rmx_mutation_table_append_columns(rmx_mutation_table_t *self, rmx_size_t num_rows,
                                              const rmx_id_t *site, const rmx_id_t *node,
                                              const rmx_id_t *parent, const double *time,
                                              const char *derived_state,
                                              const rmx_size_t *derived_state_offset,
                                              const char *metadata,
                                              const rmx_size_t *metadata_offset);
RMX_API int rmx_mutation_table_set_metadata_schema(rmx_mutation_table_t *self,
                                                   const char *metadata_schema,
                                                   rmx_size_t metadata_schema_length);
RMX_API rmx_id_t rmx_mutation_table_add_row(rmx_mutation_table_t *self, rmx_id_t site,
                                            rmx_id_t node, rmx_id_t parent, double time,
                                            const char *derived_state,
                                            rmx_size_t derived_state_length, const char *metadata,
                                            rmx_size_t metadata_length);
RMX_API int rmx_mutation_table_get_row(const rmx_mutation_table_t *self, rmx_id_t index,
                                       rmx_mutation_t *row);
RMX_API int rmx_mutation_table_update_row(rmx_mutation_table_t *self, rmx_id_t index, rmx_id_t site,
                                          rmx_id_t node, rmx_id_t parent, double time,
                                          const char *derived_state,
                                          rmx_size_t derived_state_length, const char *metadata,
                                          rmx_size_t metadata_length);
RMX_API int rmx_mutation_table_extend(rmx_mutation_table_t *self, const rmx_mutation_table_t *other,
                                      rmx_size_t num_rows, const rmx_id_t *row_indexes,
                                      rmx_flags_t options);
RMX_API int rmx_mutation_table_copy(const rmx_mutation_table_t *self, rmx_mutation_table_t *dest,
                                    rmx_flags_t options);
RMX_API rmx_bool_t rmx_mutation_table_equals(const rmx_mutation_table_t *self,
                                             const rmx_mutation_table_t *other,
                                             rmx_flags_t options);
RMX_API int rmx_mutation_table_keep_rows(rmx_mutation_table_t *self, const rmx_bool_t *keep,
                                         rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_mutation_table_dump_text(const rmx_mutation_table_t *self, FILE *out);
RMX_API void rmx_mutation_table_print_state(const rmx_mutation_table_t *self, FILE *out);

/* Populations */
RMX_API int rmx_population_table_init(rmx_population_table_t *self, rmx_flags_t options);
RMX_API int rmx_population_table_free(rmx_population_table_t *self);
RMX_API int rmx_population_table_clear(rmx_population_table_t *self);
RMX_API int rmx_population_table_truncate(rmx_population_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_population_table_set_max_rows_increment(rmx_population_table_t *self,
                                                        rmx_size_t max_rows_increment);
RMX_API int
rmx_population_table_set_max_metadata_length_increment(rmx_population_table_t *self,
                                                       rmx_size_t max_metadata_length_increment);
RMX_API int rmx_population_table_takeset_columns(rmx_population_table_t *self, rmx_size_t num_rows,
                                                 char *metadata, rmx_size_t *metadata_offset);
RMX_API int rmx_population_table_set_columns(rmx_population_table_t *self, rmx_size_t num_rows,
                                             const char *metadata,
                                             const rmx_size_t *metadata_offset);
RMX_API int rmx_population_table_append_columns(rmx_population_table_t *self, rmx_size_t num_rows,
                                                const char *metadata,
                                                const rmx_size_t *metadata_offset);
RMX_API int rmx_population_table_set_metadata_schema(rmx_population_table_t *self,
                                                     const char *metadata_schema,
                                                     rmx_size_t metadata_schema_length);
RMX_API rmx_id_t rmx_population_table_add_row(rmx_population_table_t *self, const char *metadata,
                                              rmx_size_t metadata_length);
RMX_API int rmx_population_table_get_row(const rmx_population_table_t *self, rmx_id_t index,
                                         rmx_population_t *row);
RMX_API int rmx_population_table_update_row(rmx_population_table_t *self, rmx_id_t index,
                                            const char *metadata, rmx_size_t metadata_length);
RMX_API int rmx_population_table_extend(rmx_population_table_t *self,
                                        const rmx_population_table_t *other, rmx_size_t num_rows,
                                        const rmx_id_t *row_indexes, rmx_flags_t options);
RMX_API int rmx_population_table_copy(const rmx_population_table_t *self,
                                      rmx_population_table_t *dest, rmx_flags_t options);
RMX_API rmx_bool_t rmx_population_table_equals(const rmx_population_table_t *self,
                                               const rmx_population_table_t *other,
                                               rmx_flags_t options);
RMX_API int rmx_population_table_keep_rows(rmx_population_table_t *self, const rmx_bool_t *keep,
                                           rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_population_table_dump_text(const rmx_population_table_t *self, FILE *out);
RMX_API void rmx_population_table_print_state(const rmx_population_table_t *self, FILE *out);

/* Provenances (no metadata and no schema) */
RMX_API int rmx_provenance_table_init(rmx_provenance_table_t *self, rmx_flags_t options);
RMX_API int rmx_provenance_table_free(rmx_provenance_table_t *self);
RMX_API int rmx_provenance_table_clear(rmx_provenance_table_t *self);
RMX_API int rmx_provenance_table_truncate(rmx_provenance_table_t *self, rmx_size_t num_rows);
RMX_API int rmx_provenance_table_set_max_rows_increment(rmx_provenance_table_t *self,
                                                        rmx_size_t max_rows_increment);
RMX_API int
rmx_provenance_table_set_max_timestamp_length_increment(rmx_provenance_table_t *self,
                                                        rmx_size_t max_timestamp_length_increment);
RMX_API int
rmx_provenance_table_set_max_record_length_increment(rmx_provenance_table_t *self,
                                                     rmx_size_t max_record_length_increment);
RMX_API int rmx_provenance_table_takeset_columns(rmx_provenance_table_t *self, rmx_size_t num_rows,
                                                 char *timestamp, rmx_size_t *timestamp_offset,
                                                 char *record, rmx_size_t *record_offset);
RMX_API int rmx_provenance_table_set_columns(rmx_provenance_table_t *self, rmx_size_t num_rows,
                                             const char *timestamp,
                                             const rmx_size_t *timestamp_offset, const char *record,
                                             const rmx_size_t *record_offset);
RMX_API int rmx_provenance_table_append_columns(rmx_provenance_table_t *self, rmx_size_t num_rows,
                                                const char *timestamp,
                                                const rmx_size_t *timestamp_offset,
                                                const char *record,
                                                const rmx_size_t *record_offset);
RMX_API rmx_id_t rmx_provenance_table_add_row(rmx_provenance_table_t *self, const char *timestamp,
                                              rmx_size_t timestamp_length, const char *record,
                                              rmx_size_t record_length);
RMX_API int rmx_provenance_table_get_row(const rmx_provenance_table_t *self, rmx_id_t index,
                                         rmx_provenance_t *row);
RMX_API int rmx_provenance_table_update_row(rmx_provenance_table_t *self, rmx_id_t index,
                                            const char *timestamp, rmx_size_t timestamp_length,
                                            const char *record, rmx_size_t record_length);
RMX_API int rmx_provenance_table_extend(rmx_provenance_table_t *self,
                                        const rmx_provenance_table_t *other, rmx_size_t num_rows,
                                        const rmx_id_t *row_indexes, rmx_flags_t options);
RMX_API int rmx_provenance_table_copy(const rmx_provenance_table_t *self,
                                      rmx_provenance_table_t *dest, rmx_flags_t options);
RMX_API rmx_bool_t rmx_provenance_table_equals(const rmx_provenance_table_t *self,
                                               const rmx_provenance_table_t *other,
                                               rmx_flags_t options);
RMX_API int rmx_provenance_table_keep_rows(rmx_provenance_table_t *self, const rmx_bool_t *keep,
                                           rmx_flags_t options, rmx_id_t *id_map);
RMX_API int rmx_provenance_table_dump_text(const rmx_provenance_table_t *self, FILE *out);
RMX_API void rmx_provenance_table_print_state(const rmx_provenance_table_t *self, FILE *out);

/* ---- table collection (reference sequence, collection, files, integrity) ---- */

/* Four byte strings, each with its length. A reference sequence is null when all four
 * lengths are 0. Every string is owned by the record. */
typedef struct {
    char *data;
    rmx_size_t data_length;
    char *url;
    rmx_size_t url_length;
    char *metadata;
    rmx_size_t metadata_length;
    char *metadata_schema;
    rmx_size_t metadata_schema_length;
} rmx_reference_sequence_t;

/* The complete, mutable description of a genealogy. file_uuid is the NUL-terminated
 * 36-character UUID of the file the collection was last loaded from, or null. The edge
 * indexes list edge ids in the order edges enter (insertion) and leave (removal) trees;
 * they are valid exactly when rmx_table_collection_has_index is true. */
typedef struct {
    double sequence_length;
    char *file_uuid;
    char *time_units;
    rmx_size_t time_units_length;
    char *metadata;
    rmx_size_t metadata_length;
    char *metadata_schema;
    rmx_size_t metadata_schema_length;
    rmx_reference_sequence_t reference_sequence;
    rmx_individual_table_t individuals;
    rmx_node_table_t nodes;
    rmx_edge_table_t edges;
    rmx_migration_table_t migrations;
    rmx_site_table_t sites;
    rmx_mutation_table_t mutations;
    rmx_population_table_t populations;
    rmx_provenance_table_t provenances;
    struct {
        rmx_id_t *edge_insertion_order;
        rmx_id_t *edge_removal_order;
        rmx_size_t num_edges;
    } indexes;
} rmx_table_collection_t;

/* A row count per table. */
typedef struct {
    rmx_size_t individuals;
    rmx_size_t nodes;
    rmx_size_t edges;
    rmx_size_t migrations;
    rmx_size_t sites;
    rmx_size_t mutations;
    rmx_size_t populations;
    rmx_size_t provenances;
} rmx_bookmark_t;

/* copy */
#define RMX_COPY_FILE_UUID (1u << 0)
/* init, copy, load: the edge table is created with RMX_NO_EDGE_METADATA. */
#define RMX_TC_NO_EDGE_METADATA (1u << 3)

/* equals (RMX_CMP_IGNORE_METADATA and RMX_CMP_IGNORE_TIMESTAMPS are defined above) */
#define RMX_CMP_IGNORE_TS_METADATA (1u << 0)
#define RMX_CMP_IGNORE_PROVENANCE (1u << 1)
#define RMX_CMP_IGNORE_TABLES (1u << 4)
#define RMX_CMP_IGNORE_REFERENCE_SEQUENCE (1u << 5)

/* clear */
#define RMX_CLEAR_METADATA_SCHEMAS (1u << 0)
#define RMX_CLEAR_TS_METADATA_AND_SCHEMA (1u << 1)
#define RMX_CLEAR_PROVENANCE (1u << 2)

/* check_integrity */
#define RMX_CHECK_EDGE_ORDERING (1u << 0)
#define RMX_CHECK_SITE_ORDERING (1u << 1)
#define RMX_CHECK_SITE_DUPLICATES (1u << 2)
#define RMX_CHECK_MUTATION_ORDERING (1u << 3)
#define RMX_CHECK_INDIVIDUAL_ORDERING (1u << 4)
#define RMX_CHECK_MIGRATION_ORDERING (1u << 5)
#define RMX_CHECK_INDEXES (1u << 6)
/* The tree sweep; implies the edge, site, duplicate-site, mutation and migration
 * ordering checks and the index check. */
#define RMX_CHECK_TREES (1u << 7)
/* Recomputed mutation parents must equal the stored ones; implies RMX_CHECK_TREES. */
#define RMX_CHECK_MUTATION_PARENTS (1u << 8)
#define RMX_NO_CHECK_POPULATION_REFS (1u << 12)

/* Operations that validate their input first skip that check (the caller vouches for the
 * tables): compute_mutation_parents, the table sorter. */
#define RMX_NO_CHECK_INTEGRITY (1u << 29)

/* load / dump */
#define RMX_LOAD_SKIP_TABLES (1u << 0)
#define RMX_LOAD_SKIP_REFERENCE_SEQUENCE (1u << 1)
#define RMX_DUMP_FORCE_OFFSET_64 (1u << 27)

/* Identification of tree-sequence files. */
#define RMX_FILE_FORMAT_NAME "ramix.trees"
#define RMX_FILE_FORMAT_NAME_LENGTH 11
#define RMX_FILE_FORMAT_VERSION_MAJOR 12
#define RMX_FILE_FORMAT_VERSION_MINOR 7

/* Reference sequence. Setters copy (length 0 stores null); takesets adopt a buffer from
 * rmx_malloc. */
RMX_API int rmx_reference_sequence_init(rmx_reference_sequence_t *self);
RMX_API int rmx_reference_sequence_free(rmx_reference_sequence_t *self);
RMX_API rmx_bool_t rmx_reference_sequence_is_null(const rmx_reference_sequence_t *self);
RMX_API rmx_bool_t rmx_reference_sequence_equals(const rmx_reference_sequence_t *self,
                                                 const rmx_reference_sequence_t *other,
                                                 rmx_flags_t options);
RMX_API int rmx_reference_sequence_copy(const rmx_reference_sequence_t *self,
                                        rmx_reference_sequence_t *dest, rmx_flags_t options);
RMX_API int rmx_reference_sequence_set_data(rmx_reference_sequence_t *self, const char *data,
                                            rmx_size_t data_length);
RMX_API int rmx_reference_sequence_set_url(rmx_reference_sequence_t *self, const char *url,
                                           rmx_size_t url_length);
RMX_API int rmx_reference_sequence_set_metadata(rmx_reference_sequence_t *self,
                                                const char *metadata, rmx_size_t metadata_length);
RMX_API int rmx_reference_sequence_set_metadata_schema(rmx_reference_sequence_t *self,
                                                       const char *metadata_schema,
                                                       rmx_size_t metadata_schema_length);
RMX_API int rmx_reference_sequence_takeset_data(rmx_reference_sequence_t *self, char *data,
                                                rmx_size_t data_length);
RMX_API int rmx_reference_sequence_takeset_metadata(rmx_reference_sequence_t *self, char *metadata,
                                                    rmx_size_t metadata_length);

/* Table collection. A collection passed to init or load, even when that failed, is passed
 * to free exactly once. */
RMX_API int rmx_table_collection_init(rmx_table_collection_t *self, rmx_flags_t options);
RMX_API int rmx_table_collection_free(rmx_table_collection_t *self);
RMX_API int rmx_table_collection_copy(const rmx_table_collection_t *self,
                                      rmx_table_collection_t *dest, rmx_flags_t options);
RMX_API rmx_bool_t rmx_table_collection_equals(const rmx_table_collection_t *self,
                                               const rmx_table_collection_t *other,
                                               rmx_flags_t options);
RMX_API int rmx_table_collection_set_time_units(rmx_table_collection_t *self,
                                                const char *time_units,
                                                rmx_size_t time_units_length);
RMX_API int rmx_table_collection_set_metadata(rmx_table_collection_t *self, const char *metadata,
                                              rmx_size_t metadata_length);
RMX_API int rmx_table_collection_set_metadata_schema(rmx_table_collection_t *self,
                                                     const char *metadata_schema,
                                                     rmx_size_t metadata_schema_length);
RMX_API int rmx_table_collection_takeset_metadata(rmx_table_collection_t *self, char *metadata,
                                                  rmx_size_t metadata_length);
RMX_API rmx_bool_t rmx_table_collection_has_reference_sequence(const rmx_table_collection_t *self);

/* Edge indexes. set copies edges.num_rows ids from each array; takeset adopts both
 * (rmx_malloc'd) arrays. build_index requires edges that pass the integrity check with
 * RMX_CHECK_EDGE_ORDERING. */
RMX_API int rmx_table_collection_set_indexes(rmx_table_collection_t *self,
                                             const rmx_id_t *edge_insertion_order,
                                             const rmx_id_t *edge_removal_order);
RMX_API int rmx_table_collection_takeset_indexes(rmx_table_collection_t *self,
                                                 rmx_id_t *edge_insertion_order,
                                                 rmx_id_t *edge_removal_order);
RMX_API rmx_bool_t rmx_table_collection_has_index(const rmx_table_collection_t *self);
RMX_API int rmx_table_collection_drop_index(rmx_table_collection_t *self);
RMX_API int rmx_table_collection_build_index(rmx_table_collection_t *self, rmx_flags_t options);

RMX_API int rmx_table_collection_record_num_rows(const rmx_table_collection_t *self,
                                                 rmx_bookmark_t *position);
/* Drops the indexes, then truncates each table to the bookmark's count; a count above a
 * table's row count gives RMX_ERR_BAD_TABLE_POSITION. */
RMX_API int rmx_table_collection_truncate(rmx_table_collection_t *self,
                                          const rmx_bookmark_t *position);
RMX_API int rmx_table_collection_clear(rmx_table_collection_t *self, rmx_flags_t options);
RMX_API void rmx_table_collection_print_state(const rmx_table_collection_t *self, FILE *out);

/* Returns the first violation as a negative code, otherwise 0, or the number of trees
 * (at least 1) with RMX_CHECK_TREES or RMX_CHECK_MUTATION_PARENTS. Never changes the
 * collection. */
RMX_API int rmx_table_collection_check_integrity(const rmx_table_collection_t *self,
                                                 rmx_flags_t options);
/* Where check_integrity_at found the first violation: the table ("nodes", "edges", "sites",
 * "mutations", "migrations", "individuals"; null when it belongs to no single table, such as
 * the sequence length or a broken offsets column) and its row (RMX_NULL when the violation
 * is not one row's, such as a missing index or a tree the edges cannot form). */
typedef struct {
    const char *table;
    rmx_id_t row;
} rmx_integrity_violation_t;

/* check_integrity that also says where the first violation is; violation is cleared (null
 * table, RMX_NULL row) when there is none. */
RMX_API int rmx_table_collection_check_integrity_at(const rmx_table_collection_t *self,
                                                    rmx_flags_t options,
                                                    rmx_integrity_violation_t *violation);
/* Recomputes every mutation's parent from the trees. Unless RMX_NO_CHECK_INTEGRITY, the
 * collection is checked first (with RMX_CHECK_TREES, ignoring the stored parents) and the
 * old parent column is restored on any failure. */
RMX_API int rmx_table_collection_compute_mutation_parents(rmx_table_collection_t *self,
                                                          rmx_flags_t options);

/* Tree-sequence files. Unless RMX_NO_INIT, load initialises the collection with the same
 * options first; the collection must be freed whether or not loading succeeded. Each
 * load reads exactly one store, so consecutive collections can be read from one stream
 * (RMX_ERR_EOF at its end). dump writes a regular file through a temporary file beside it
 * that replaces it only when complete, so a failed dump leaves the old file as it was and no
 * partly written one; a symbolic link is followed and stays. Anything else (a device, a FIFO,
 * /dev/stdout) is written in place and never removed. dumpf flushes the caller's stream and
 * leaves it open. On RMX_ERR_IO, errno holds the first failure. */
RMX_API int rmx_table_collection_load(rmx_table_collection_t *self, const char *filename,
                                      rmx_flags_t options);
RMX_API int rmx_table_collection_loadf(rmx_table_collection_t *self, FILE *file,
                                       rmx_flags_t options);
RMX_API int rmx_table_collection_dump(const rmx_table_collection_t *self, const char *filename,
                                      rmx_flags_t options);
RMX_API int rmx_table_collection_dumpf(const rmx_table_collection_t *self, FILE *file,
                                       rmx_flags_t options);

/* ---- table algorithms (sorting, simplification) ---- */

/* Puts a collection in tree-sequence order in place: edges by (time of parent, parent,
 * child, left), migrations by (time, source, dest, left, node), sites by position,
 * mutations by site with parents before children; everything that points at a moved row
 * is renumbered. The hooks run in run(); init sets the edge and mutation hooks to the
 * defaults and leaves individual_sorter empty. site_map (owned) maps each old site id to its
 * new id once the sites are sorted; run() sizes it for the sites present when it runs, so
 * rows added between init and run are covered. */
typedef struct rmx_table_sorter_t {
    rmx_table_collection_t *tables;
    int (*edge_sorter)(struct rmx_table_sorter_t *self, rmx_size_t start);
    int (*mutation_sorter)(struct rmx_table_sorter_t *self);
    int (*individual_sorter)(struct rmx_table_sorter_t *self);
    rmx_id_t *site_map;
} rmx_table_sorter_t;

/* Unless options hold RMX_NO_CHECK_INTEGRITY, the collection must pass the base integrity
 * check. The sorter must be freed whether or not init succeeded. */
RMX_API int rmx_table_sorter_init(rmx_table_sorter_t *self, rmx_table_collection_t *tables,
                                  rmx_flags_t options);
/* start (or null for everything): edges and migrations before start.edges and
 * start.migrations stay where they are; sites and mutations are sorted in full unless
 * start.sites and start.mutations equal their table sizes (any other non-zero value gives
 * RMX_ERR_SORT_OFFSET_NOT_SUPPORTED). The edge indexes are always dropped. */
RMX_API int rmx_table_sorter_run(rmx_table_sorter_t *self, const rmx_bookmark_t *start);
RMX_API int rmx_table_sorter_free(rmx_table_sorter_t *self);
RMX_API int rmx_table_collection_sort(rmx_table_collection_t *self, const rmx_bookmark_t *start,
                                      rmx_flags_t options);
/* Reorders the individual table so that parents come before their children, renumbering the
 * parents column and the nodes' individuals (a table without parent links keeps its order);
 * options are ignored. */
RMX_API int rmx_table_collection_individual_topological_sort(rmx_table_collection_t *self,
                                                             rmx_flags_t options);

/* rmx_table_collection_simplify options. */
#define RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES (1u << 0)
#define RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS (1u << 1)
#define RMX_SIMPLIFY_FILTER_UNREFERENCED_INDIVIDUALS (1u << 2)
#define RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY (1u << 3)
#define RMX_SIMPLIFY_KEEP_UNARY (1u << 4)
#define RMX_SIMPLIFY_KEEP_INPUT_ROOTS (1u << 5)
#define RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS (1u << 6)
#define RMX_SIMPLIFY_NO_FILTER_NODES (1u << 7)
#define RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS (1u << 8)

/* Reduces the collection, in place, to the history of the given samples (null: every node
 * flagged as a sample, in id order). Unless RMX_SIMPLIFY_NO_FILTER_NODES, the samples
 * become nodes 0, 1, ... in the order given. node_map (optional, one entry per input node)
 * receives each input node's output id or RMX_NULL. RMX_DEBUG prints the working state to
 * the debug stream. */
RMX_API int rmx_table_collection_simplify(rmx_table_collection_t *self, const rmx_id_t *samples,
                                          rmx_size_t num_samples, rmx_flags_t options,
                                          rmx_id_t *node_map);

/* ---- table algorithms (mutation times, site repairs, subset, union, canonical form) ---- */

/* Gives every mutation a time spread evenly along its branch in the tree at its site: n
 * mutations of one site on the branch above v sit at the 1/(n+1), 2/(n+1), ... points from
 * the parent's time down to v's, the first in table order highest; a mutation on a root gets
 * the root's time. Needs the edge indexes. reserved must be null. If the new times leave the
 * mutations out of order, sites and mutations are re-sorted (which drops the indexes). */
RMX_API int rmx_table_collection_compute_mutation_times(rmx_table_collection_t *self,
                                                        double *reserved, rmx_flags_t options);
/* Merges sites at equal positions (sites must be sorted) into the first of them; the
 * mutations of the dropped sites move to it. */
RMX_API int rmx_table_collection_deduplicate_sites(rmx_table_collection_t *self,
                                                   rmx_flags_t options);
/* Deletes the edges whose parent is older than time, and the mutations (by their time, or
 * their node's when unknown) and migrations at or above time. Nodes and sites stay. */
RMX_API int rmx_table_collection_delete_older(rmx_table_collection_t *self, double time,
                                              rmx_flags_t options);

/* Squashes an array of edge records in place: records of one parent and child whose
 * intervals abut become one. The records come back sorted by (parent, child, left) and
 * *num_output receives how many remain. Records with metadata and overlapping records of
 * one parent and child are refused (with two or more records). */
RMX_API int rmx_squash_edges(rmx_edge_t *edges, rmx_size_t num_edges, rmx_size_t *num_output);
/* The same on a table's rows, which must carry no metadata. */
RMX_API int rmx_edge_table_squash(rmx_edge_table_t *self);

/* rmx_table_collection_subset options. */
#define RMX_SUBSET_NO_CHANGE_POPULATIONS (1u << 0)
#define RMX_SUBSET_KEEP_UNREFERENCED (1u << 1)

/* rmx_table_collection_union options. */
#define RMX_UNION_SKIP_SHARED_CHECK (1u << 0)
#define RMX_UNION_KEEP_POPULATION_IDS (1u << 1)
#define RMX_UNION_ADD_ALL_EDGES (1u << 2)
#define RMX_UNION_ADD_ALL_MUTATIONS (1u << 3)

/* Reduces the collection to the listed nodes, which become nodes 0, 1, ... in list order,
 * and to what they need: edges between listed nodes, mutations on them and their sites, the
 * individuals and populations they name (populations renumbered in order of first use unless
 * RMX_SUBSET_NO_CHANGE_POPULATIONS; unreferenced individuals, populations and sites kept with
 * RMX_SUBSET_KEEP_UNREFERENCED). Edges and mutations keep their order. Provenances stay. */
RMX_API int rmx_table_collection_subset(rmx_table_collection_t *self, const rmx_id_t *nodes,
                                        rmx_size_t num_nodes, rmx_flags_t options);
/* Adds the history of other that self lacks. other_node_mapping has one entry per node of
 * other: the same node's id in self, or RMX_NULL for a node only other has. Unless
 * RMX_UNION_SKIP_SHARED_CHECK, the shared history must agree (RMX_ERR_UNION_DIFF_HISTORIES).
 * The result is sorted, its sites merged by position, indexed, with mutation parents
 * recomputed. */
RMX_API int rmx_table_collection_union(rmx_table_collection_t *self,
                                       const rmx_table_collection_t *other,
                                       const rmx_id_t *other_node_mapping, rmx_flags_t options);
/* Removes unreferenced individuals, populations and sites (unless
 * RMX_SUBSET_KEEP_UNREFERENCED) and puts every table in a fixed order, so that collections
 * describing the same genealogy in different row orders become equal. Node ids stay. */
RMX_API int rmx_table_collection_canonicalise(rmx_table_collection_t *self, rmx_flags_t options);

/* Writes into result (cleared first) the edges from every listed ancestor, and every sample
 * above other samples, straight down to the nearest listed nodes below it with sample
 * material, over the intervals where that holds; other nodes are looked through. The
 * collection, whose edges must be sorted, is not changed; options are ignored. */
RMX_API int rmx_table_collection_link_ancestors(const rmx_table_collection_t *self,
                                                const rmx_id_t *samples, rmx_size_t num_samples,
                                                const rmx_id_t *ancestors, rmx_size_t num_ancestors,
                                                rmx_flags_t options, rmx_edge_table_t *result);

/* ---- identity-by-descent segments ---- */

/* rmx_table_collection_ibd_within / _between options (RMX_DEBUG prints the search state). */
#define RMX_IBD_STORE_PAIRS (1u << 0)
/* Implies RMX_IBD_STORE_PAIRS. */
#define RMX_IBD_STORE_SEGMENTS (1u << 1)

/* One segment of a pair: on [left, right) the pair's lineages meet at node. */
typedef struct rmx_identity_segment_t {
    double left;
    double right;
    struct rmx_identity_segment_t *next;
    rmx_id_t node;
} rmx_identity_segment_t;

/* One stored pair: its segment count and summed span, and its segments in the order found
 * (when segments are stored). */
typedef struct {
    rmx_size_t num_segments;
    double total_span;
    rmx_identity_segment_t *head;
    rmx_identity_segment_t *tail;
} rmx_identity_segment_list_t;

/* The result of a search. num_segments and total_span count every segment found; pairs
 * (keyed num_nodes * a + b for a < b) hold rmx_identity_segment_list_t values when pairs are
 * stored. Everything lives in heap until rmx_identity_segments_free. */
typedef struct {
    rmx_size_t num_nodes;
    rmx_avl_tree_int_t pairs;
    rmx_size_t num_segments;
    double total_span;
    rmx_blkalloc_t heap;
    bool store_pairs;
    bool store_segments;
} rmx_identity_segments_t;

/* Segments shared by pairs of samples (samples null: every node flagged as a sample), longer
 * than min_span and met at ancestors no older than max_time. The edges must be sorted. The
 * result is initialised first thing, and must be freed after any call, successful or not. */
RMX_API int rmx_table_collection_ibd_within(const rmx_table_collection_t *self,
                                            rmx_identity_segments_t *result,
                                            const rmx_id_t *samples, rmx_size_t num_samples,
                                            double min_span, double max_time, rmx_flags_t options);
/* As ibd_within, for pairs whose members come from different sets; sample_sets holds the sets
 * one after another, set i with sample_set_sizes[i] members. */
RMX_API int rmx_table_collection_ibd_between(const rmx_table_collection_t *self,
                                             rmx_identity_segments_t *result,
                                             rmx_size_t num_sample_sets,
                                             const rmx_size_t *sample_set_sizes,
                                             const rmx_id_t *sample_sets, double min_span,
                                             double max_time, rmx_flags_t options);
RMX_API rmx_size_t rmx_identity_segments_get_num_segments(const rmx_identity_segments_t *self);
RMX_API double rmx_identity_segments_get_total_span(const rmx_identity_segments_t *self);
/* The number of stored pairs (0 when pairs are not stored). */
RMX_API rmx_size_t rmx_identity_segments_get_num_pairs(const rmx_identity_segments_t *self);
/* Writes every stored pair as (a, b), a < b, in increasing key order: 2 * num_pairs ids. */
RMX_API int rmx_identity_segments_get_keys(const rmx_identity_segments_t *self, rmx_id_t *pairs);
/* As get_keys, and each pair's record into lists (num_pairs entries). */
RMX_API int rmx_identity_segments_get_items(const rmx_identity_segments_t *self, rmx_id_t *pairs,
                                            rmx_identity_segment_list_t **lists);
/* The record of the pair (a, b) in either order, or null when the pair shares nothing. */
RMX_API int rmx_identity_segments_get(const rmx_identity_segments_t *self, rmx_id_t a, rmx_id_t b,
                                      rmx_identity_segment_list_t **list);
RMX_API int rmx_identity_segments_free(rmx_identity_segments_t *self);
RMX_API void rmx_identity_segments_print_state(const rmx_identity_segments_t *self, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
