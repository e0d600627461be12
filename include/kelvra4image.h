/* Kelvra4Image: one-call image file conversion.
 *
 * ConvertFilesWithImageIE reads Source (its extension picks the reader, or
 * its content when the extension names none or its reader refuses the
 * bytes; an "http://" or "https://" source is downloaded and read by its
 * content), applies the optional output settings and
 * writes Destination in the format its extension names.
 */
#ifndef KELVRA4IMAGE_H
#define KELVRA4IMAGE_H

#include <stdint.h>
#include <stddef.h>

#include "kelvra4image_version.h"

#if defined(_WIN32) && !defined(_WIN64)
#define K4I_CALL __stdcall
#else
#define K4I_CALL
#endif

#if defined(_WIN32)
#define K4I_EXPORT __declspec(dllexport)
#else
#define K4I_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The settings record: 100 bytes, little-endian, read by offset.
 * The slots at 80, 84 and 92 are read by their low byte only; the slot at 88
 * is tested as a whole word. */
typedef struct TConvertParams {
  uint8_t HostData[72];    /*  0: not read by the library */
  int32_t JpegQuality;     /* 72 */
  int32_t Jpeg2000Rate;    /* 76: becomes a double */
  int32_t BmpCompression;  /* 80: 0 raw, 1 run-length (low byte) */
  int32_t PcxCompression;  /* 84: 0 raw rows, else run-length (low byte) */
  int32_t TgaCompression;  /* 88: non-zero means run-length (whole word) */
  int32_t TiffCompression; /* 92: 0 none .. 8 PackBits (low byte) */
  int32_t ColorDepth;      /* 96: 1, 4, 8, 24, 32, -4 (16 grays), -8 (256 grays) */
} TConvertParams;

/* The record holding the library's own defaults: JPEG quality 80, JPEG 2000
 * rate 1 (lossless), BMP raw, PCX and Targa run-length, TIFF uncompressed,
 * and ColorDepth 0, which keeps the depth the reader found. Hosts that start
 * from a zeroed record get quality-1 JPEGs and raw PCX and Targa files. */
#define K4I_DEFAULT_PARAMS {{0}, 80, 1, 0, 1, 1, 0, 0}

#define K4I_STATUS_OK 0u
#define K4I_STATUS_UNEXPECTED 0x8000FFFFu

/* Returns K4I_STATUS_OK when the call ran to its end (then *Success is -1 when
 * the destination was written, 0 when the conversion failed), or
 * K4I_STATUS_UNEXPECTED when an error escaped (then *Success is 0). */
K4I_EXPORT uint32_t K4I_CALL ConvertFilesWithImageIE(const char* Source, const char* Destination,
                                                     const TConvertParams* Params, int32_t* Success);

/* Fills *Params with K4I_DEFAULT_PARAMS (HostData zeroed). */
K4I_EXPORT void K4I_CALL Kelvra4ImageDefaultParams(TConvertParams* Params);

/* The library's version, "MAJOR.MINOR.PATCH"; compare with
 * KELVRA4IMAGE_VERSION_STRING to find a header and library that differ. */
K4I_EXPORT const char* K4I_CALL Kelvra4ImageVersion(void);

/* Called with the conversion's progress, 0 to 100 over loading and saving
 * together, never decreasing, on the calling thread. Returning non-zero
 * cancels the conversion: it ends with *Success 0 and no destination. */
typedef int32_t (K4I_CALL *Kelvra4ImageProgressFn)(int32_t percent, void* user);

/* ConvertFilesWithImageIE with progress reports; Callback may be NULL.
 * Returns what ConvertFilesWithImageIE returns. */
K4I_EXPORT uint32_t K4I_CALL Kelvra4ImageConvertWithProgress(const char* Source, const char* Destination,
                                                             const TConvertParams* Params, int32_t* Success,
                                                             Kelvra4ImageProgressFn Callback, void* UserData);

/* Why the last conversion on the calling thread failed, in English; an empty
 * text after a success. The text stays valid until the thread's next call. */
K4I_EXPORT const char* K4I_CALL Kelvra4ImageLastError(void);

/* After a successful conversion on the calling thread: a short English note
 * on what the destination holds in place of what was asked, where the
 * format could not take the setting (a TIFF compression that cannot hold
 * the image, say); empty when everything asked was written, and after a
 * failure. */
K4I_EXPORT const char* K4I_CALL Kelvra4ImageLastNotice(void);

/* Removes the partial destination files of the saves in progress. A save
 * writes an unnamed file that only gets a name once complete; where the file
 * system cannot hold unnamed files it writes a hidden temporary file beside
 * the destination instead, which this removes. Async-signal-safe: meant for
 * the host's SIGINT and SIGTERM handlers (the process must end after it). */
K4I_EXPORT void K4I_CALL Kelvra4ImageRemovePartialFiles(void);

/* The formats this build reads and writes, one line each (name, extensions,
 * read, write), as the command line's --formats prints them. */
K4I_EXPORT const char* K4I_CALL Kelvra4ImageFormats(void);

/* The format that the first bytes of a file announce, by the library's own
 * content tests (the ones a load uses when an extension names no reader;
 * only the first 4096 bytes are looked at). Returns the format code (as in
 * K4IImageInfo.FileType) and writes the format's usual extension, without
 * the dot, to Extension when ExtensionSize leaves room for it and its zero
 * (16 bytes always do); returns 0 and writes "" when no test recognises the
 * bytes. Extension may be NULL. */
K4I_EXPORT int32_t K4I_CALL Kelvra4ImageFormatOfBytes(const uint8_t* Bytes, size_t Count, char* Extension,
                                                       size_t ExtensionSize);

/* The header fields of an image, as Kelvra4ImageReadInfo finds them. */
typedef struct K4IImageInfo {
  int32_t FileType;        /* format code (1 TIFF .. 18 PDF); 0 when not recognised */
  char Format[32];         /* the format's name as --formats lists it; "" when not recognised */
  int32_t Width;
  int32_t Height;
  int32_t BitsPerSample;
  int32_t SamplesPerPixel;
  int32_t DpiX;            /* resolution in dots per inch, 0 when the file gives none */
  int32_t DpiY;
  int32_t PageCount;       /* images or pages in the file (at least 1) */
} K4IImageInfo;

/* Reads only the header of Source (a file, or an "http://" or "https://"
 * URL): no pixels are decoded. The format is found from the content; a
 * file whose extension disagrees with its content is read as the content
 * says. Returns 1 and fills *Info on success; returns 0 (with *Info zeroed
 * and the reason in Kelvra4ImageLastError) otherwise. */
K4I_EXPORT int32_t K4I_CALL Kelvra4ImageReadInfo(const char* Source, K4IImageInfo* Info);

/* The options of the newer conversion exports (Kelvra4ImageConvertEx, the
 * memory conversion). The record begins with its own size so that fields can
 * be added at its end: a host sets StructSize to sizeof(K4IConvertOptions) as
 * its header knows it, and the library reads no field past that size (a
 * field the host's record does not hold takes its default). Start from
 * K4I_DEFAULT_OPTIONS or Kelvra4ImageDefaultOptions. */
#define K4I_PAGES_DEFAULT 0 /* every page when the destination holds pages, else the first */
#define K4I_PAGES_ALL (-1)

#define K4I_METADATA_KEEP 0         /* ICC profile, EXIF, XMP and comments carried over */
#define K4I_METADATA_STRIP 1        /* none of them: only what the pixels need */
#define K4I_METADATA_PROFILE_ONLY 2 /* the ICC profile only */

typedef struct K4IConvertOptions {
  uint32_t StructSize;             /* sizeof(K4IConvertOptions) as the host's header has it */
  int32_t FirstPage;               /* 0-based index of the first page or frame to convert */
  int32_t PageCount;               /* K4I_PAGES_DEFAULT, K4I_PAGES_ALL or a count */
  int32_t Metadata;                /* K4I_METADATA_* */
  int32_t AutoOrient;              /* non-zero: apply the EXIF/TIFF orientation, reset it to 1 */
  int32_t Recompress;              /* non-zero: decode and encode even where coded data could pass through */
  Kelvra4ImageProgressFn Progress; /* may be NULL; as for Kelvra4ImageConvertWithProgress */
  void* UserData;                  /* passed to Progress */
} K4IConvertOptions;

#define K4I_DEFAULT_OPTIONS {sizeof(K4IConvertOptions), 0, K4I_PAGES_DEFAULT, K4I_METADATA_KEEP, 0, 0, NULL, NULL}

/* Fills *Options with K4I_DEFAULT_OPTIONS. */
K4I_EXPORT void K4I_CALL Kelvra4ImageDefaultOptions(K4IConvertOptions* Options);

/* What Kelvra4ImageReadDetails finds beyond the header fields. Like the
 * options record it begins with its own size: a host sets StructSize to
 * sizeof(K4IImageDetails) as its header knows it, and the library writes
 * nothing past that size. */
#define K4I_LISTED_DELAYS 64
typedef struct K4IImageDetails {
  uint32_t StructSize;
  int32_t PageCount;       /* images, pages or frames in the file (at least 1) */
  int32_t HasIccProfile;   /* 1 when the first image carries an ICC profile */
  int32_t HasExif;         /* 1 when it carries EXIF fields */
  int32_t HasXmp;          /* 1 when it carries an XMP packet */
  int32_t ExifOrientation; /* the EXIF/TIFF orientation, 1-8; 0 when none is given */
  int32_t LoopCount;       /* GIF: the animation's loop count, 0 for ever; -1 without a loop block */
  int32_t DelayCount;      /* frames whose delay is listed in Delays (at most K4I_LISTED_DELAYS) */
  int32_t Delays[K4I_LISTED_DELAYS]; /* each frame's delay in hundredths of a second */
} K4IImageDetails;

/* Loads the first image of Source (a file, or an "http://" or "https://"
 * URL, whose frames' delays are then not listed beyond the first) and
 * fills *Details. Returns 1 on success; 0 (with *Details zeroed up to its
 * StructSize and the reason in Kelvra4ImageLastError) otherwise, also for a
 * StructSize under 4. */
K4I_EXPORT int32_t K4I_CALL Kelvra4ImageReadDetails(const char* Source, K4IImageDetails* Details);

/* ConvertFilesWithImageIE with options: the pages or frames to convert
 * (every page by default when the destination holds pages: TIFF, GIF, ICO,
 * PostScript, PDF), the metadata policy (the ICC profile, EXIF and XMP
 * carried into every format that holds them by default), the EXIF/TIFF
 * orientation applied, and progress rising over all pages. Options may be
 * NULL (the defaults). Params as for ConvertFilesWithImageIE. A record with
 * a StructSize under 4 or a value out of range fails the call (*Success 0,
 * the reason in Kelvra4ImageLastError). Returns what
 * ConvertFilesWithImageIE returns. */
K4I_EXPORT uint32_t K4I_CALL Kelvra4ImageConvertEx(const char* Source, const char* Destination,
                                                   const TConvertParams* Params, const K4IConvertOptions* Options,
                                                   int32_t* Success);

/* Converts an image held in memory into another held in memory, without
 * any file. Data and Size hold the source; SourceFormat names its format by
 * an extension ("png", "tif"; the dot is optional), or is NULL to tell it
 * from the content; DestinationFormat names the destination's format the
 * same way. Params is the settings record of ConvertFilesWithImageIE (NULL
 * keeps the reader's settings); Options as for Kelvra4ImageConvertEx (NULL:
 * the defaults), except that one page is written (the first, or FirstPage).
 * The pixel limit applies as for files. On success *Success is -1 and *Output
 * points to *OutputSize bytes that the host releases with Kelvra4ImageFree;
 * on failure *Success is 0, *Output NULL and the reason in
 * Kelvra4ImageLastError. Metafiles and AVI files are read from files only.
 * Returns what ConvertFilesWithImageIE returns. */
K4I_EXPORT uint32_t K4I_CALL Kelvra4ImageConvertMemory(const void* Data, size_t Size, const char* SourceFormat,
                                                       const char* DestinationFormat, const TConvertParams* Params,
                                                       const K4IConvertOptions* Options, void** Output,
                                                       size_t* OutputSize, int32_t* Success);

/* Releases a block the library allocated for the host (NULL is ignored). */
K4I_EXPORT void K4I_CALL Kelvra4ImageFree(void* Block);
/* What the last conversion on the calling thread dropped or went on
 * without, in English, one line each ended by a newline (a damaged ICC
 * profile, EXIF or XMP block left out of the destination); an empty text
 * when there was nothing to say. Every conversion export starts a new list.
 * The text stays valid until the thread's next call. */
K4I_EXPORT const char* K4I_CALL Kelvra4ImageLastWarnings(void);

#ifdef __cplusplus
}
#endif

/* The records' layout is fixed; a compiler that packs them otherwise stops
 * here. C++11 and C11 say so by name; older dialects (C89, C++98) get an
 * array whose size is negative when a check fails. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define K4I_LAYOUT_CHECK(name, test) static_assert(test, #name)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define K4I_LAYOUT_CHECK(name, test) _Static_assert(test, #name)
#else
#define K4I_LAYOUT_CHECK(name, test) typedef char k4i_layout_##name[(test) ? 1 : -1]
#endif
K4I_LAYOUT_CHECK(params_size, sizeof(TConvertParams) == 100);
K4I_LAYOUT_CHECK(info_size, sizeof(K4IImageInfo) == 64);
K4I_LAYOUT_CHECK(jpeg_quality, offsetof(TConvertParams, JpegQuality) == 72);
K4I_LAYOUT_CHECK(jpeg2000_rate, offsetof(TConvertParams, Jpeg2000Rate) == 76);
K4I_LAYOUT_CHECK(bmp_compression, offsetof(TConvertParams, BmpCompression) == 80);
K4I_LAYOUT_CHECK(pcx_compression, offsetof(TConvertParams, PcxCompression) == 84);
K4I_LAYOUT_CHECK(tga_compression, offsetof(TConvertParams, TgaCompression) == 88);
K4I_LAYOUT_CHECK(tiff_compression, offsetof(TConvertParams, TiffCompression) == 92);
K4I_LAYOUT_CHECK(color_depth, offsetof(TConvertParams, ColorDepth) == 96);
#undef K4I_LAYOUT_CHECK

#endif
