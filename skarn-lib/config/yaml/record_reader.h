#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <new>
#include <type_traits>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"
#include "skarn-lib/config/yaml/value_reader.h"

// Reading one record (a YAML mapping) field by field, the way every section
// of the profile is read:
//   - keys are exact, case-sensitive texts; a key that is not a text fails
//     with "invalid type: ..., expected field identifier";
//   - keys no field claims are skipped, whatever their value;
//   - entries are read in document order and the first error ends the read;
//   - a field's second spelling given next to the first fails with
//     "duplicate field `<first spelling>`" (a key written twice already fails
//     in the parser);
//   - after the last entry, each required field that was not given fails
//     with "missing field `<key>`", in the order the fields were declared;
//   - YAML null counts as absent unless the field says otherwise (OnNull).
//   - with positional(), the record may also be written as a sequence that
//     gives every field in declaration order (null for an absent optional
//     one; a required field's reader gets the null); another length fails
//     with "invalid length <n>, expected <record> with <fields> elements";
//   - with through_tags(), a tagged record or field value is read as its
//     content; a tag without content names a variant and is kept.
//
// Example, a record with a default, an optional and a required field:
//
//   Result<Foo> read_foo(const yaml::Node& node, const yaml::Path& path) {
//     Foo foo;  // members preset to their defaults
//     SKARN_TRY_VOID(yaml::RecordReader("struct Foo")
//                        .required("name", foo.name)
//                        .with_default("udp", foo.udp)          // null is a type error
//                        .optional("port", foo.port)            // std::optional<uint16_t>
//                        .also("server-port")                   // second spelling of "port"
//                        .optional("up", foo.up, &read_up)      // a reader of one's own
//                        .read(node, path));
//     return foo;
//   }
//
// A record whose kind is chosen by one of its keys ("type") reads that key
// first with read_tag_field (value_reader.h), then reads the kind's fields
// and the common fields with two RecordReaders over the same mapping; each
// skips the keys of the other.
namespace skarn::config::yaml {

// What a field does with an explicit YAML null.
enum class OnNull {
  Absent,        // as if the key were not given
  KeepDefault,   // the destination keeps its preset value (like Absent for optional)
  PassToReader,  // the value reader gets the null (and usually fails on it)
};

// The reader of one declared field, held in place. Declaring a field must
// not allocate: each of a large profile's ten thousand proxy entries
// declares some thirty fields, read twice at start, and a std::function
// holding a value reader and a destination does not fit its own small
// buffer. Move-only; a callable that does not fit is a compile error.
class FieldReader {
 public:
  template <typename F>
  explicit FieldReader(F&& f) {
    using D = std::decay_t<F>;
    static_assert(sizeof(D) <= kCapacity && alignof(D) <= alignof(std::max_align_t),
                  "a field reader this large needs a bigger FieldReader");
    ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
    ops_ = &kOps<D>;
  }
  FieldReader(FieldReader&& other) noexcept : ops_(other.ops_) { ops_->move(storage_, other.storage_); }
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;
  FieldReader& operator=(FieldReader&&) = delete;
  ~FieldReader() { ops_->destroy(storage_); }

  Result<void> operator()(const Node& value, const Path& path) const { return ops_->call(storage_, value, path); }

 private:
  struct Ops {
    Result<void> (*call)(const void* self, const Node& value, const Path& path);
    void (*move)(void* to, void* from) noexcept;
    void (*destroy)(void* self) noexcept;
  };
  template <typename D>
  static constexpr Ops kOps = {
      [](const void* self, const Node& value, const Path& path) -> Result<void> {
        return (*static_cast<const D*>(self))(value, path);
      },
      [](void* to, void* from) noexcept { ::new (to) D(std::move(*static_cast<D*>(from))); },
      [](void* self) noexcept { static_cast<D*>(self)->~D(); },
  };
  // A destination reference beside a ValueReader, or a whole Handler.
  static constexpr std::size_t kCapacity = 48;
  alignas(std::max_align_t) unsigned char storage_[kCapacity];
  const Ops* ops_;
};

// What read() does when the record's node is null.
enum class NullRecord {
  Empty,  // an empty mapping: every field absent
  Error,  // invalid type, expected the record's name
};

class RecordReader {
 public:
  // Gets the value node of a present field (null included, unless the field
  // treats null as absent) and stores what it read.
  using Handler = std::function<Result<void>(const Node& value, const Path& path)>;

  // `expecting` names the record in type errors: "struct Config".
  // Room for the fields of the largest records (a proxy kind's and the
  // common ones) up front: growing the list field by field moved every
  // reader declared so far, several times per entry.
  explicit RecordReader(std::string_view expecting) : expecting_(expecting) { fields_.reserve(kTypicalFields); }

  // A field without a default: absent (and null) leave `out` empty.
  template <typename T>
  RecordReader& optional(std::string_view key, std::optional<T>& out,
                         std::type_identity_t<ValueReader<T>> read = &read_value<T>,
                         OnNull on_null = OnNull::Absent) {
    return add(key, false, on_null, [&out, read](const Node& v, const Path& p) -> Result<void> {
      SKARN_TRY(T value, read(v, p));
      out = std::move(value);
      return ok();
    });
  }

  // A field whose destination holds its default: absent keeps it. By default
  // a null reaches the reader (so `flag: ~` is a type error for a boolean).
  template <typename T>
  RecordReader& with_default(std::string_view key, T& out,
                             std::type_identity_t<ValueReader<T>> read = &read_value<T>,
                             OnNull on_null = OnNull::PassToReader) {
    return add(key, false, on_null, [&out, read](const Node& v, const Path& p) -> Result<void> {
      SKARN_TRY(T value, read(v, p));
      out = std::move(value);
      return ok();
    });
  }

  // A field that must be given: absent (or null, unless on_null says
  // otherwise) fails with "missing field `key`".
  template <typename T>
  RecordReader& required(std::string_view key, T& out,
                         std::type_identity_t<ValueReader<T>> read = &read_value<T>,
                         OnNull on_null = OnNull::Absent) {
    return add(key, true, on_null, [&out, read](const Node& v, const Path& p) -> Result<void> {
      SKARN_TRY(T value, read(v, p));
      out = std::move(value);
      return ok();
    });
  }

  // A field handled by `handle` (validation, raw subtrees, several outputs).
  RecordReader& field(std::string_view key, Handler handle, bool required = false,
                      OnNull on_null = OnNull::PassToReader) {
    return add(key, required, on_null, std::move(handle));
  }

  // A second spelling of the field declared last ("http_port" for "port").
  RecordReader& also(std::string_view second_spelling);

  // Accepts the sequence form of the record (see above).
  RecordReader& positional() {
    positional_ = true;
    return *this;
  }

  // Reads tagged values through their tag (see above).
  RecordReader& through_tags() {
    through_tags_ = true;
    return *this;
  }

  // Reads `node` (a mapping; null as NullRecord says) under `path`. The keys
  // are kept as string_views and the destinations by reference: both must
  // stay alive from their declaration until read() returns (literals and the
  // record being filled, as in the example above).
  Result<void> read(const Node& node, const Path& path,
                    NullRecord on_null = NullRecord::Error);

  // Reads the sequence form from `elements`, the fields' values in
  // declaration order, whose paths are "path[first_index + i]". For records
  // chosen by a leading kind element (`[select, name, ...]`); `node` is the
  // whole sequence, for positions. Needs no positional().
  Result<void> read_elements(std::span<const Node> elements, const Node& node, const Path& path,
                             size_t first_index = 0);

 private:
  static constexpr std::size_t kTypicalFields = 32;
  struct Field {
    std::string_view key;
    std::string_view second_spelling;
    bool required;
    OnNull on_null;
    FieldReader handle;
  };
  template <typename F>
  RecordReader& add(std::string_view key, bool required, OnNull on_null, F&& handle) {
    fields_.push_back(Field{key, {}, required, on_null, FieldReader(std::forward<F>(handle))});
    return *this;
  }
  const Node& value_of(const Node& value) const;

  std::string_view expecting_;
  std::vector<Field> fields_;
  bool positional_ = false;
  bool through_tags_ = false;
};

// A record whose kind is chosen by a key of its own (`type`): a mapping
// holding that key beside the kind's fields, or a sequence whose first
// element is the kind and whose further elements are the kind's fields in
// declaration order (read_elements). Another node: invalid type, expected
// `expecting`; an empty sequence: missing field `key`.
class KindedRecord {
 public:
  // `node` and `path` must outlive this value.
  static Result<KindedRecord> read(const Node& node, const Path& path, std::string_view key,
                                   std::span<const std::string_view> kinds,
                                   std::string_view expecting);
  static Result<KindedRecord> read(const Node& node, const Path& path, std::string_view key,
                                   std::initializer_list<std::string_view> kinds,
                                   std::string_view expecting);

  size_t kind() const { return kind_; }
  // Reads the kind's fields into `reader`'s destinations.
  Result<void> read_fields(RecordReader& reader) const;

 private:
  KindedRecord(const Node& node, const Path& path, size_t kind)
      : node_(&node), path_(&path), kind_(kind) {}
  const Node* node_;
  const Path* path_;
  size_t kind_;
};

}  // namespace skarn::config::yaml
