// Census shim for the load test, loaded with LD_PRELOAD into install: at a
// normal exit it appends to the file named by QS_CENSUS_REPORT the
// descriptors that were open when the program started, those still open
// when it ends (the standard streams that the exit hook closed are gone by
// then), the program's peak resident size and the processor time the
// process used (user and system):
//
//   start 0 1 2
//   exit 0
//   max_rss_kb 3140
//   cpu_us 5120
//
// A descriptor in the exit line that is not in the start line was leaked.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static char start_line[512];

// "label fd fd ...\n" for the open descriptors, the listing's own left out.
static void list_open(const char* label, char* out, size_t size) {
  size_t used = (size_t)snprintf(out, size, "%s", label);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) {
    snprintf(out + used, size - used, " ?\n");
    return;
  }
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
    if (used + 16 < size) used += (size_t)snprintf(out + used, size - used, " %s", e->d_name);
  }
  closedir(dir);
  snprintf(out + used, size - used, "\n");
}

__attribute__((constructor)) static void at_start(void) {
  list_open("start", start_line, sizeof start_line);
}

__attribute__((destructor)) static void at_exit(void) {
  const char* path = getenv("QS_CENSUS_REPORT");
  if (path == NULL || *path == '\0') return;
  char exit_line[4096];
  list_open("exit", exit_line, sizeof exit_line);
  // The high-water mark of this program image: the resource usage of the
  // process would also count what the process was before its exec.
  long max_rss = -1;
  FILE* status = fopen("/proc/self/status", "r");
  if (status != NULL) {
    char line[256];
    while (fgets(line, sizeof line, status) != NULL)
      if (sscanf(line, "VmHWM: %ld", &max_rss) == 1) break;
    fclose(status);
  }
  struct rusage usage;
  long long cpu_us = -1;
  if (getrusage(RUSAGE_SELF, &usage) == 0)
    cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
             usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  char rss_line[96];
  snprintf(rss_line, sizeof rss_line, "max_rss_kb %ld\ncpu_us %lld\n", max_rss, cpu_us);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, start_line, strlen(start_line)) < 0 ||
      write(fd, exit_line, strlen(exit_line)) < 0 || write(fd, rss_line, strlen(rss_line)) < 0) {
    // Nothing to report it to; the missing lines show it.
  }
  close(fd);
}
