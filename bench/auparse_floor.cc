// The floor for the audit stream: the audit project's own parsing library
// over the same record file, visiting every event, record and field (name and
// raw value), nothing else.
//
//   auparse_floor FILE

#include <auparse.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: auparse_floor FILE\n");
    return 2;
  }
  auparse_state_t* au = auparse_init(AUSOURCE_FILE, argv[1]);
  if (au == nullptr) {
    std::fprintf(stderr, "auparse_init failed for %s\n", argv[1]);
    return 1;
  }
  unsigned long events = 0, records = 0, fields = 0, bytes = 0;
  while (auparse_next_event(au) > 0) {
    ++events;
    do {
      ++records;
      do {
        const char* name = auparse_get_field_name(au);
        const char* value = auparse_get_field_str(au);
        if (name != nullptr) bytes += std::strlen(name);
        if (value != nullptr) bytes += std::strlen(value);
        ++fields;
      } while (auparse_next_field(au) > 0);
    } while (auparse_next_record(au) > 0);
  }
  auparse_destroy(au);
  std::printf("records=%lu events=%lu fields=%lu field_bytes=%lu\n", records, events, fields, bytes);
  return records == 0 ? 1 : 0;
}
