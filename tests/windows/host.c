/* A 32-bit host that loads kelvra4image.dll at run time, as the hosts of the
 * library do: by name and by ordinal 1.
 *   k4i_win_host LIST [LIBRARY]
 * Built for Linux too (dlopen of libkelvra4image.so, by name only), so the
 * two forms can be run on the same list and their outputs compared.
 * LIST holds lines "source<TAB>destination<TAB>ColorDepth"; each is
 * converted with the library's default record and that depth. Prints one
 * line per conversion ("ok", or "failed" with the library's reason) and
 * exits 0 only when every conversion succeeded. */
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvra4image.h"

typedef uint32_t(K4I_CALL* ConvertFn)(const char*, const char*, const TConvertParams*, int32_t*);
typedef const char*(K4I_CALL* TextFn)(void);
typedef void(K4I_CALL* DefaultsFn)(TConvertParams*);

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: k4i_win_host LIST [LIBRARY]\n");
    return 2;
  }
#if defined(_WIN32)
  HMODULE dll = LoadLibraryA(argc == 3 ? argv[2] : "kelvra4image.dll");
  if (!dll) {
    fprintf(stderr, "LoadLibraryA failed: %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  ConvertFn by_name = (ConvertFn)(void*)GetProcAddress(dll, "ConvertFilesWithImageIE");
  ConvertFn by_ordinal = (ConvertFn)(void*)GetProcAddress(dll, MAKEINTRESOURCEA(1));
  TextFn last_error = (TextFn)(void*)GetProcAddress(dll, MAKEINTRESOURCEA(2));
  TextFn last_error_by_name = (TextFn)(void*)GetProcAddress(dll, "Kelvra4ImageLastError");
  DefaultsFn defaults = (DefaultsFn)(void*)GetProcAddress(dll, "Kelvra4ImageDefaultParams");
#else
  void* dll = dlopen(argc == 3 ? argv[2] : "libkelvra4image.so", RTLD_NOW);
  if (!dll) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  ConvertFn by_name = (ConvertFn)dlsym(dll, "ConvertFilesWithImageIE");
  ConvertFn by_ordinal = by_name;
  TextFn last_error = (TextFn)dlsym(dll, "Kelvra4ImageLastError");
  TextFn last_error_by_name = last_error;
  DefaultsFn defaults = (DefaultsFn)dlsym(dll, "Kelvra4ImageDefaultParams");
#endif
  if (!by_name || by_name != by_ordinal || !last_error || last_error != last_error_by_name || !defaults) {
    fprintf(stderr, "exports: by name %p, ordinal 1 %p, ordinal 2 %p, by name %p\n", (void*)by_name,
            (void*)by_ordinal, (void*)last_error, (void*)last_error_by_name);
    return 1;
  }
#if defined(_WIN32)
  printf("ordinal 1 is ConvertFilesWithImageIE\n");
#endif
  FILE* list = fopen(argv[1], "r");
  if (!list) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  char line[4096];
  int failures = 0, count = 0;
  while (fgets(line, sizeof line, list)) {
    char* src = strtok(line, "\t\r\n");
    char* dst = strtok(NULL, "\t\r\n");
    char* depth = strtok(NULL, "\t\r\n");
    if (!src || !dst) continue;
    TConvertParams p;
    defaults(&p);
    p.ColorDepth = depth ? atoi(depth) : 0;
    int32_t ok = 0;
    /* Alternate the two ways in, so both carry real conversions. */
    ConvertFn f = (count++ % 2) ? by_name : by_ordinal;
    uint32_t status = f(src, dst, &p, &ok);
    if (status == K4I_STATUS_OK && ok == -1) {
      printf("ok %s -> %s\n", src, dst);
    } else {
      printf("failed %s -> %s: status 0x%08lx, flag %ld: %s\n", src, dst, (unsigned long)status, (long)ok, last_error());
      ++failures;
    }
  }
  fclose(list);
  printf("%d conversions, %d failed\n", count, failures);
  return failures ? 1 : 0;
}
