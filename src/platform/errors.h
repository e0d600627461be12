// Exceptions raised by the platform layer and the few codecs allowed to raise.
#pragma once
#include <stdexcept>
#include <string>

namespace k4i {

// Base of every error this library raises; the export turns any of them into
// the status 0x8000FFFF.
class EIEException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be opened, created, read or written by the platform.
class EFileError : public EIEException {
 public:
  using EIEException::EIEException;
};

// Raised by the writers that the design allows to raise (JPEG, PNG).
class EIEJpegException : public EIEException {
 public:
  using EIEException::EIEException;
};

class EInvalidGraphic : public EIEException {
 public:
  using EIEException::EIEException;
};

}  // namespace k4i
