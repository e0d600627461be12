// The PDF object model the writer assembles a document from. Each object
// writes its own syntax; a document numbers its indirect objects by their
// place in its object list, and records where each one starts as it is
// written, so the cross-reference table holds measured offsets.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/stream.h"

namespace k4i {

// Collects the bytes of the document and their count; every write is
// checked once, when the document is put on the caller's stream. Large
// byte runs (image data) are referred to, not copied: they must stay as
// they are while the writer is in use.
class TPdfWriter {
 public:
  void Put(const std::string& s) { Text(s.data(), s.size()); }
  void Put(const uint8_t* p, size_t n) {
    if (n < kBorrowFrom) return Text(reinterpret_cast<const char*>(p), n);
    parts_.push_back({std::move(text_), p, n});
    text_.clear();
    size_ += n;
  }
  int64_t Position() const { return static_cast<int64_t>(size_); }
  // The document in order: text, then borrowed bytes, part by part.
  template <typename Sink>
  bool Each(Sink sink) const {
    for (const TPart& part : parts_)
      if (!sink(part.text.data(), part.text.size()) || !sink(part.bytes, part.count)) return false;
    return sink(text_.data(), text_.size());
  }
  std::string Bytes() const {
    std::string all;
    Each([&all](const void* p, size_t n) { return all.append(static_cast<const char*>(p), n), true; });
    return all;
  }

 private:
  static constexpr size_t kBorrowFrom = size_t{1} << 16;
  struct TPart {
    std::string text;  // before the bytes
    const uint8_t* bytes;
    size_t count;
  };
  void Text(const char* p, size_t n) {
    text_.append(p, n);
    size_ += n;
  }
  std::vector<TPart> parts_;
  std::string text_;
  size_t size_ = 0;
};

class TIEPDFObject {
 public:
  virtual ~TIEPDFObject() = default;
  virtual void WriteTo(TPdfWriter& w) = 0;
  int32_t ObjectNumber = 0;  // 0 for a direct object
  int64_t Offset = 0;
  bool NotOwned = false;
};

class TIEPDFRefObject : public TIEPDFObject {
 public:
  TIEPDFRefObject(int32_t ref, int32_t generation = 0) : RefNumber(ref), Generation(generation) {}
  void WriteTo(TPdfWriter& w) override;
  int32_t RefNumber, Generation;
};

class TIEPDFBooleanObject : public TIEPDFObject {
 public:
  explicit TIEPDFBooleanObject(bool v) : Value(v) {}
  void WriteTo(TPdfWriter& w) override;
  bool Value;
};

class TIEPDFNumericObject : public TIEPDFObject {
 public:
  explicit TIEPDFNumericObject(double v) : Value(v) {}
  void WriteTo(TPdfWriter& w) override;
  double Value;
};

// A literal string. Besides the characters the format asks to escape, every
// byte outside printable ASCII is written as an octal escape, so no text can
// break the document.
class TIEPDFStringObject : public TIEPDFObject {
 public:
  explicit TIEPDFStringObject(std::string v) : Value(std::move(v)) {}
  void WriteTo(TPdfWriter& w) override;
  std::string Value;
};

class TIEPDFNameObject : public TIEPDFObject {
 public:
  explicit TIEPDFNameObject(std::string v) : Value(std::move(v)) {}
  void WriteTo(TPdfWriter& w) override;
  std::string Value;
};

class TIEPDFArrayObject : public TIEPDFObject {
 public:
  ~TIEPDFArrayObject() override;
  void WriteTo(TPdfWriter& w) override;
  void Add(TIEPDFObject* item) { Items.push_back(item); }
  std::vector<TIEPDFObject*> Items;  // owned unless NotOwned
};

class TIEPDFDictionaryObject : public TIEPDFObject {
 public:
  ~TIEPDFDictionaryObject() override;
  void WriteTo(TPdfWriter& w) override;
  void Add(const std::string& key, TIEPDFObject* value) { Items.emplace_back(key, value); }
  // Puts key first (or at index) whatever was added before.
  void Insert(size_t index, const std::string& key, TIEPDFObject* value);
  TIEPDFObject* Find(const std::string& key) const;
  void Replace(const std::string& key, TIEPDFObject* value);
  std::vector<std::pair<std::string, TIEPDFObject*>> Items;
};

class TIEPDFStreamObject : public TIEPDFObject {
 public:
  TIEPDFStreamObject();
  explicit TIEPDFStreamObject(std::vector<uint8_t> data);
  void WriteTo(TPdfWriter& w) override;
  std::vector<uint8_t> Data;
  std::unique_ptr<TIEPDFDictionaryObject> Dictionary;  // holds "Length"
};

// Objects of one document, numbered 1, 2, ... in the order added.
class TPdfObjectList {
 public:
  ~TPdfObjectList();
  int32_t AddObject(TIEPDFObject* object);
  size_t Count() const { return objects_.size(); }
  TIEPDFObject* At(size_t i) const { return objects_[i]; }

 private:
  std::vector<TIEPDFObject*> objects_;
};

}  // namespace k4i
