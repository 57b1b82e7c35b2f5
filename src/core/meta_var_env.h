// MetaVarEnv: what one match binds (single captures, multi captures,
// transformed values, relational matches) with the undo log that lets a
// failed alternative leave no trace; EnvSlot, the copy-on-write slot through
// which matchers receive an environment; NodeMatch, a matched node with its
// environment. Environments are used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/meta_variable.h"
#include "core/node_ref.h"

namespace tembic {

struct SingleCapture {
  std::string_view name;  // interned
  NodeRef node;
};

struct MultiCapture {
  std::string_view name;  // interned
  std::vector<NodeRef> nodes;
};

struct TransformedValue {
  std::string_view name;  // interned
  std::string text;
};

// An earlier value overwritten while a checkpoint was open.
struct UndoEntry {
  enum class Kind : uint8_t { Single = 0, Multi = 1, Transformed = 2 };
  Kind kind;
  uint32_t index;
  std::variant<NodeRef, std::vector<NodeRef>, std::string> previous;
};

// Lists keep insertion order; a name appears at most once per list; lookups
// compare names by text and walk the lists linearly (they are short).
class MetaVarEnv {
 public:
  // False when `name` is bound to a node not nodes_equal to `node` (the
  // environment is then unchanged); otherwise binds it, the last binding winning.
  bool bind_single(std::string_view name, const NodeRef& node);
  // False when an earlier list of `name` disagrees (named nodes compared
  // pairwise, unnamed ones passed over); otherwise binds the list.
  bool bind_multi(std::string_view name, std::vector<NodeRef> nodes);
  // Stores `text` as the transformed value of `name`; a multi-line text is
  // de-indented by the indentation of `source`'s first node.
  void insert_transformed(const MetaVariable& source, std::string_view name, std::string text);

  std::optional<NodeRef> get_single(std::string_view name) const;
  std::vector<NodeRef> get_multi(std::string_view name) const;
  std::optional<std::string_view> get_transformed(std::string_view name) const;
  // The text bound to `m` (a view into a source or into this environment).
  std::optional<std::string_view> meta_var_text(const MetaVariable& m) const;

  const std::vector<SingleCapture>& singles() const { return singles_; }
  const std::vector<MultiCapture>& multis() const { return multis_; }
  const std::vector<TransformedValue>& transformed() const { return transformed_; }
  const std::vector<NodeRef>& relational_matches() const { return relational_; }
  const std::vector<UndoEntry>& undo_log() const { return undo_; }
  uint32_t nesting() const { return nesting_; }

  void append_relational_match(const NodeRef& node) { relational_.push_back(node); }

  // Closes the innermost checkpoint keeping its effects; at the outermost
  // level the undo log is emptied.
  void release_match_scope();

 private:
  friend class EnvSlot;
  struct Lengths {
    uint32_t singles, multis, transformed, relational, undo;
  };
  Lengths open_checkpoint();
  void roll_back_to(const Lengths& at);

  std::vector<SingleCapture> singles_;
  std::vector<MultiCapture> multis_;
  std::vector<TransformedValue> transformed_;
  std::vector<NodeRef> relational_;
  std::vector<UndoEntry> undo_;
  uint32_t nesting_ = 0;
};

// What checkpoint() returns: the referenced environment of a shared slot, or
// the list lengths of an owned one.
struct EnvCheckpoint {
  const MetaVarEnv* shared = nullptr;  // set for a checkpoint on a shared slot
  uint32_t singles = 0, multis = 0, transformed = 0, relational = 0, undo = 0;
};

// Either refers, read-only, to an environment owned further up (Shared), or
// owns one (Own). The first write through a shared slot copies the referenced
// environment (make_private); readers never copy. A shared slot must not
// outlive the environment it refers to.
class EnvSlot {
 public:
  EnvSlot() = default;  // owns a fresh, empty environment
  explicit EnvSlot(MetaVarEnv env) : own_(std::move(env)) {}
  static EnvSlot shared(const MetaVarEnv& env) {
    EnvSlot s;
    s.shared_ = &env;
    return s;
  }

  bool is_shared() const { return shared_ != nullptr; }
  const MetaVarEnv& env() const { return shared_ != nullptr ? *shared_ : own_; }
  const MetaVarEnv* operator->() const { return &env(); }
  MetaVarEnv& make_private();
  // Moves the environment out (a copy when the slot is shared).
  MetaVarEnv take();

  EnvCheckpoint checkpoint();
  void roll_back(const EnvCheckpoint& cp);
  // Keeps what was done since `cp`; nothing to do for a shared checkpoint.
  void release(const EnvCheckpoint& cp);

  void append_relational_match(const NodeRef& node) { make_private().append_relational_match(node); }

 private:
  const MetaVarEnv* shared_ = nullptr;
  MetaVarEnv own_;
};

// A matched node with the environment of its match.
struct NodeMatch {
  MetaVarEnv env;
  NodeRef node;
};

}  // namespace tembic
