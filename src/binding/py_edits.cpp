#include "binding/py_edits.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_frame.h"
#include "binding/py_node.h"
#include "binding/range.h"

namespace tembic::py {

namespace {

constexpr std::array<const char*, 1> kTextParam = {"text"};
constexpr Signature kReplaceSig = {"QzNode.replace", kTextParam, 1};
constexpr std::array<const char*, 1> kEditsParam = {"edits"};
constexpr Signature kCommitSig = {"QzNode.commit_edits", kEditsParam, 1};

// Copies of the Edit objects of `obj`, in sequence order; false with the
// Python error (and the "edits" note) set.
bool read_edits(PyObject* obj, std::vector<EditValue>& out) {
  auto refuse = [] {
    add_param_note("edits");
    return false;
  };
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return refuse();
  }
  if (!PySequence_Check(obj)) {
    set_not_instance(obj, "Sequence");
    return refuse();
  }
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();  // only a capacity hint
    hint = 0;
  }
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
  PyObject* iter = PyObject_GetIter(obj);
  if (iter == nullptr) return refuse();
  while (PyObject* item = PyIter_Next(iter)) {
    EditValue edit;
    bool ok = edit_read(item, edit);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iter);
      return refuse();
    }
    out.push_back(std::move(edit));
  }
  Py_DECREF(iter);
  if (PyErr_Occurred()) return refuse();
  return true;
}

// An edit with its offsets relative to the node's start, in bytes.
struct PlacedEdit {
  uint64_t start;
  uint64_t end;
  const std::string* text;
};

// Checks every edit against the node's character extent [first, last] and
// converts its offsets to bytes relative to the node's start byte. Offsets are
// compared before any arithmetic, so a huge value from Python cannot wrap.
bool place_edits(const std::vector<EditValue>& edits, const QzRootRecord& root, uint64_t start_byte, uint64_t first,
                 uint64_t last, std::vector<PlacedEdit>& out) {
  out.reserve(edits.size());
  for (const EditValue& e : edits) {
    if (e.end_pos < e.start_pos) {
      PyErr_Format(PyExc_ValueError, "edit ends before it starts: end_pos %llu is less than start_pos %llu",
                   static_cast<unsigned long long>(e.end_pos), static_cast<unsigned long long>(e.start_pos));
      return false;
    }
    if (e.start_pos < first || e.end_pos > last) {
      PyErr_Format(PyExc_ValueError,
                   "edit from %llu to %llu lies outside the node's text, which spans characters %llu to %llu",
                   static_cast<unsigned long long>(e.start_pos), static_cast<unsigned long long>(e.end_pos),
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
      return false;
    }
    // Both offsets lie inside the node, so the byte offsets lie inside the
    // node's bytes and at or after its start.
    uint64_t s = byte_of_char_index(root.char_offsets, e.start_pos);
    uint64_t t = byte_of_char_index(root.char_offsets, e.end_pos);
    out.push_back({s - start_byte, t - start_byte, &e.inserted_text});
  }
  return true;
}

}  // namespace

PyObject* node_replace(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> a{};
  if (!extract_arguments(kReplaceSig, args, kwargs, a)) return nullptr;
  std::string_view text;
  if (!read_text(a[0], "text", text)) return nullptr;
  const QzNodeRecord& n = record_of<QzNodeRecord>(self);
  const QzRootRecord& root = record_of<QzRootRecord>(n.root_obj);
  TSNode node = n.match.node.node;
  EditValue edit;
  edit.start_pos = char_index_of_byte(root.char_offsets, ts_node_start_byte(node));
  edit.end_pos = char_index_of_byte(root.char_offsets, ts_node_end_byte(node));
  edit.inserted_text.assign(text);
  return edit_into_py(std::move(edit));
}

PyObject* node_commit_edits(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> a{};
  if (!extract_arguments(kCommitSig, args, kwargs, a)) return nullptr;
  std::vector<EditValue> edits;
  if (!read_edits(a[0], edits)) return nullptr;

  const QzNodeRecord& n = record_of<QzNodeRecord>(self);
  const QzRootRecord& root = record_of<QzRootRecord>(n.root_obj);
  const NodeRef& ref = n.match.node;
  const uint64_t start_byte = ref.start_byte();
  const uint64_t first = char_index_of_byte(root.char_offsets, start_byte);
  const uint64_t last = char_index_of_byte(root.char_offsets, ref.end_byte());
  std::vector<PlacedEdit> placed;
  if (!place_edits(edits, root, start_byte, first, last, placed)) return nullptr;
  std::stable_sort(placed.begin(), placed.end(),
                   [](const PlacedEdit& x, const PlacedEdit& y) { return x.start < y.start; });

  // Every placed offset is at most text.size(), and each applied edit's end is
  // at or after its start, so the cursor only moves forward.
  std::string_view text = ref.text();
  std::string out;
  out.reserve(text.size());
  uint64_t cursor = 0;
  for (const PlacedEdit& e : placed) {
    if (e.start < cursor) continue;  // inside the stretch an earlier edit replaced
    out.append(text.substr(cursor, e.start - cursor));
    out.append(*e.text);
    cursor = e.end;
  }
  out.append(text.substr(cursor));
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace tembic::py
