/*
 * Serializes a tree of PDF objects into a TPdfWriter and frees the tree afterwards. Each WriteTo
 * stores the writer's position in Offset before its first byte, and containers then call WriteTo
 * on their children, so one call on the root emits the nested syntax depth first. Containers and
 * the object list hold raw pointers and delete them on destruction unless the object is marked
 * NotOwned.
 */
#include "codecs/pdf/pdf_objects.h"

#include <cmath>
#include <cstdio>

namespace k4i {

namespace {

// The flag sits on the object, so it holds for every container that points to it; a marked object
// must be freed elsewhere.
void Release(TIEPDFObject* o) {
  if (o && !o->NotOwned) delete o;
}

}  // namespace

void TIEPDFRefObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  w.Put(std::to_string(RefNumber) + " " + std::to_string(Generation) + " R");
}

void TIEPDFBooleanObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  w.Put(Value ? "true" : "false");
}

void TIEPDFNumericObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  char buf[64];
  // Whole numbers print without a decimal point (612 gives "612"), others with six significant
  // digits (1234.5678 gives "1234.57"); NaN and infinity become 0.
  if (std::isfinite(Value) && Value == std::trunc(Value) && std::fabs(Value) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", Value);
  else
    std::snprintf(buf, sizeof buf, "%.6g", std::isfinite(Value) ? Value : 0.0);
  w.Put(buf);
}

void TIEPDFStringObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  std::string out = "(";
  for (unsigned char c : Value) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Always three octal digits, so a digit that follows in the text is not read as part of
        // the escape: 0xE9 becomes \351.
        if (c < 0x20 || c > 0x7E) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += ")";
  w.Put(out);
}

void TIEPDFNameObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  std::string out = "/";
  for (unsigned char c : Value) {
    // '#' introduces an escape, so a literal one must be escaped too, as #23.
    if (c < 0x21 || c > 0x7E || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "#%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  w.Put(out);
}

TIEPDFArrayObject::~TIEPDFArrayObject() {
  for (TIEPDFObject* o : Items) Release(o);
}

void TIEPDFArrayObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  w.Put("[");
  for (TIEPDFObject* o : Items) {
    o->WriteTo(w);
    w.Put(" ");
  }
  w.Put("]");
}

TIEPDFDictionaryObject::~TIEPDFDictionaryObject() {
  for (auto& [key, o] : Items) Release(o);
}

void TIEPDFDictionaryObject::Insert(size_t index, const std::string& key, TIEPDFObject* value) {
  Items.insert(Items.begin() + static_cast<std::ptrdiff_t>(std::min(index, Items.size())), {key, value});
}

TIEPDFObject* TIEPDFDictionaryObject::Find(const std::string& key) const {
  for (const auto& [k, o] : Items)
    if (k == key) return o;
  return nullptr;
}

// A replaced entry keeps its place in the order, and an absent key is appended. The old value is
// released first, so value must not be the object already stored.
void TIEPDFDictionaryObject::Replace(const std::string& key, TIEPDFObject* value) {
  for (auto& [k, o] : Items)
    if (k == key) {
      Release(o);
      o = value;
      return;
    }
  Add(key, value);
}

void TIEPDFDictionaryObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  w.Put("<< ");
  for (auto& [key, o] : Items) {
    TIEPDFNameObject(key).WriteTo(w);
    w.Put(" ");
    o->WriteTo(w);
    w.Put("\n");
  }
  w.Put(">>");
}

TIEPDFStreamObject::TIEPDFStreamObject() : Dictionary(std::make_unique<TIEPDFDictionaryObject>()) {
  Dictionary->Add("Length", new TIEPDFNumericObject(0));
}

TIEPDFStreamObject::TIEPDFStreamObject(std::vector<uint8_t> data) : TIEPDFStreamObject() { Data = std::move(data); }

void TIEPDFStreamObject::WriteTo(TPdfWriter& w) {
  Offset = w.Position();
  // Recomputed at each write, so Data may change after construction.
  Dictionary->Replace("Length", new TIEPDFNumericObject(static_cast<double>(Data.size())));
  Dictionary->WriteTo(w);
  w.Put("\nstream\n");
  // Large data is only borrowed, so this object must outlive the writer's use.
  w.Put(Data.data(), Data.size());
  w.Put("\nendstream");
}

TPdfObjectList::~TPdfObjectList() {
  for (TIEPDFObject* o : objects_) Release(o);
}

int32_t TPdfObjectList::AddObject(TIEPDFObject* object) {
  objects_.push_back(object);
  // Taken after the push, so the first object gets 1 and number k is found at At(k - 1).
  object->ObjectNumber = static_cast<int32_t>(objects_.size());
  return object->ObjectNumber;
}

}  // namespace k4i
