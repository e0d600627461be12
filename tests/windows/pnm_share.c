/* Share of pixels of two binary PPM (P6, maxval 255) pictures whose every
 * channel differs by at most DISTANCE; the sizes must be equal.
 *   pnm_share A.ppm B.ppm DISTANCE
 * Prints "WIDTHxHEIGHT SHARE", or the reason the two cannot be compared
 * (exit 1). */
#include <stdio.h>
#include <stdlib.h>

static unsigned char* ReadPpm(const char* path, int* w, int* h) {
  FILE* f = fopen(path, "rb");
  int maxval = 0;
  unsigned char* px = NULL;
  if (!f) return NULL;
  if (fscanf(f, "P6 %d %d %d", w, h, &maxval) == 3 && maxval == 255 && *w > 0 && *h > 0 && *w <= 20000 &&
      *h <= 20000 && fgetc(f) != EOF) {
    size_t n = (size_t)*w * (size_t)*h * 3;
    px = malloc(n);
    if (px && fread(px, 1, n, f) != n) {
      free(px);
      px = NULL;
    }
  }
  fclose(f);
  return px;
}

int main(int argc, char** argv) {
  int aw, ah, bw, bh;
  unsigned char *a, *b;
  size_t i, n, near = 0;
  int d;
  if (argc != 4) {
    fprintf(stderr, "usage: pnm_share A.ppm B.ppm DISTANCE\n");
    return 2;
  }
  d = atoi(argv[3]);
  a = ReadPpm(argv[1], &aw, &ah);
  b = ReadPpm(argv[2], &bw, &bh);
  if (!a || !b) {
    printf("unreadable\n");
    return 1;
  }
  if (aw != bw || ah != bh) {
    printf("sizes differ: %dx%d and %dx%d\n", aw, ah, bw, bh);
    return 1;
  }
  n = (size_t)aw * (size_t)ah;
  for (i = 0; i < n; ++i) {
    int c, ok = 1;
    for (c = 0; c < 3; ++c) ok = ok && abs(a[3 * i + c] - b[3 * i + c]) <= d;
    near += ok;
  }
  printf("%dx%d %.4f\n", aw, ah, (double)near / (double)n);
  return 0;
}
