/* Layout of the report file that the allocation-failure shim keeps up to
 * date while the program runs. It is a mapping of the file itself, so the
 * numbers are right however the program ends (_exit, abort, a signal). */
#ifndef QUILLSET_ALLOC_FAULT_H
#define QUILLSET_ALLOC_FAULT_H

#include <stdint.h>

#define QS_ALLOC_REPORT_MAGIC 0x71736166u /* "qsaf" */

struct qs_alloc_report {
  uint32_t magic;
  uint32_t armed;          /* the shim's constructor ran in the target */
  uint64_t calls;          /* counted allocation calls, the failed ones included */
  uint64_t failed;         /* calls made to fail */
  uint64_t first_failed;   /* number of the first failed call, 0 if none */
  uint64_t first_size;     /* its size argument */
  char first_kind[16];     /* its function name */
  uint32_t first_in_user_db; /* it was made inside getpwnam, getgrnam, ... */
  uint32_t user_db_hid_failure; /* a lookup with a failed allocation said "not found" */
};

#endif
