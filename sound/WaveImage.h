// Finds the format and the sample data inside a RIFF/WAVE image held in memory.
#ifndef QV_WAVE_IMAGE_H
#define QV_WAVE_IMAGE_H

#include "mmreg.h"

// image holds imageSize bytes; no read leaves them. Outputs are optional
// (null: not requested) and point into the image. A "data" chunk that
// declares more bytes than the image holds reports the bytes that are there;
// a "fmt " chunk that does so is taken when those bytes hold its whole record.
// 1 when every requested output was found, 0 otherwise.
int WaveImageParse(const BYTE* image, DWORD imageSize, const WAVEFORMATEX** format, const BYTE** data, DWORD* dataSize);

#endif
