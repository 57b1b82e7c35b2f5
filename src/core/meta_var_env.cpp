/*
 * Records what a match binds and takes it back when an alternative fails. Rebinding a capture
 * succeeds only if the new value agrees with the old one, and overwritten values are logged while
 * a checkpoint is open. Rolling back replays that log, then cuts the lists to the lengths saved at
 * the checkpoint. EnvSlot adds copy-on-write on top: for a slot that refers to another
 * environment, the checkpoint is just the pointer to go back to. An owned checkpoint must be
 * closed once, by rollback or release, since both lower the nesting count.
 */
#include "core/meta_var_env.h"

#include "base/static_text.h"
#include "core/indent.h"

namespace tembic {

namespace {

template <class List>
auto find_name(List& list, std::string_view name) -> decltype(list.data()) {
  for (auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

// Advances `i` to the next named node of `nodes`; false when none is left.
bool next_named(const std::vector<NodeRef>& nodes, size_t& i) {
  while (i < nodes.size() && !nodes[i].is_named()) ++i;
  return i < nodes.size();
}

}  // namespace

bool MetaVarEnv::bind_single(std::string_view name, const NodeRef& node) {
  if (SingleCapture* e = find_name(singles_, name)) {
    if (!nodes_equal(e->node, node)) return false;
    // The log holds an index, not a pointer, because a later push_back may move the elements. With
    // no checkpoint open there is nothing to return to, so nothing is logged.
    if (nesting_ > 0)
      undo_.push_back({UndoEntry::Kind::Single, static_cast<uint32_t>(e - singles_.data()), e->node});
    e->node = node;
    return true;
  }
  singles_.push_back({intern_static_text(name), node});
  return true;
}

bool MetaVarEnv::bind_multi(std::string_view name, std::vector<NodeRef> nodes) {
  MultiCapture* e = find_name(multis_, name);
  if (e == nullptr) {
    multis_.push_back({intern_static_text(name), std::move(nodes)});
    return true;
  }
  size_t i = 0, j = 0;
  for (;;) {
    // Unnamed nodes are skipped on both sides, so an old list `a , b` agrees with a new `a b` if
    // the comma is unnamed. One list running out of named nodes before the other is a mismatch.
    bool has_old = next_named(e->nodes, i), has_new = next_named(nodes, j);
    if (has_old != has_new) return false;
    if (!has_old) break;
    if (!nodes_equal(e->nodes[i], nodes[j])) return false;
    ++i;
    ++j;
  }
  std::vector<NodeRef> old = std::exchange(e->nodes, std::move(nodes));
  if (nesting_ > 0)
    undo_.push_back({UndoEntry::Kind::Multi, static_cast<uint32_t>(e - multis_.data()), std::move(old)});
  return true;
}

void MetaVarEnv::insert_transformed(const MetaVariable& source, std::string_view name, std::string text) {
  std::optional<NodeRef> node;
  if (source.form == MetaVarForm::CaptureOne) {
    node = get_single(source.name);
  } else if (source.form == MetaVarForm::CaptureMany) {
    if (const MultiCapture* m = find_name(multis_, source.name); m != nullptr && !m->nodes.empty())
      node = m->nodes.front();
  }
  // The indentation of the node's line is taken off the text: with 4 spaces, lines indented by 6
  // and 4 end up at 2 and 0. An unbound source or an empty list leaves `node` unset and the text
  // as it came.
  if (node && text.find('\n') != std::string::npos) {
    uint32_t indent = line_indent_before(node->root->source, node->start_byte());
    text = reindented_text(0, TextBlock::multi_line(text, indent));
  }
  if (TransformedValue* e = find_name(transformed_, name)) {
    std::string old = std::exchange(e->text, std::move(text));
    if (nesting_ > 0)
      undo_.push_back(
          {UndoEntry::Kind::Transformed, static_cast<uint32_t>(e - transformed_.data()), std::move(old)});
    return;
  }
  transformed_.push_back({intern_static_text(name), std::move(text)});
}

std::optional<NodeRef> MetaVarEnv::get_single(std::string_view name) const {
  for (const auto& e : singles_)
    if (e.name == name) return e.node;
  return std::nullopt;
}

std::vector<NodeRef> MetaVarEnv::get_multi(std::string_view name) const {
  for (const auto& e : multis_)
    if (e.name == name) return e.nodes;
  return {};
}

std::optional<std::string_view> MetaVarEnv::get_transformed(std::string_view name) const {
  for (const auto& e : transformed_)
    if (e.name == name) return std::string_view(e.text);
  return std::nullopt;
}

std::optional<std::string_view> MetaVarEnv::meta_var_text(const MetaVariable& m) const {
  switch (m.form) {
    case MetaVarForm::CaptureMany:
      for (const auto& e : multis_) {
        if (e.name != m.name) continue;
        if (e.nodes.empty()) return std::nullopt;
        const NodeRef& first = e.nodes.front();
        // The span runs from the first node to the last, so separators and blanks between them
        // belong to the text.
        uint32_t s = first.start_byte(), end = e.nodes.back().end_byte();
        const std::string& src = first.root->source;
        if (s > end || end > src.size()) return std::nullopt;
        return std::string_view(src).substr(s, end - s);
      }
      return std::nullopt;
    case MetaVarForm::CaptureOne:
      if (auto n = get_single(m.name)) return n->text();
      return get_transformed(m.name);
    default:
      return std::nullopt;
  }
}

void MetaVarEnv::release_match_scope() {
  uint32_t c = nesting_;
  nesting_ = c == 0 ? 0 : c - 1;
  // An inner release keeps the log, since the enclosing checkpoint may still roll back past it.
  if (c <= 1) undo_.clear();
}

MetaVarEnv::Lengths MetaVarEnv::open_checkpoint() {
  ++nesting_;
  return {static_cast<uint32_t>(singles_.size()), static_cast<uint32_t>(multis_.size()),
          static_cast<uint32_t>(transformed_.size()), static_cast<uint32_t>(relational_.size()),
          static_cast<uint32_t>(undo_.size())};
}

void MetaVarEnv::roll_back_to(const Lengths& at) {
  // Newest entries go first, so a value overwritten twice ends as its oldest: binding n1, n2, n3
  // logs n1 and n2, and popping restores n2, then n1.
  while (undo_.size() > at.undo) {
    UndoEntry e = std::move(undo_.back());
    undo_.pop_back();
    switch (e.kind) {
      case UndoEntry::Kind::Single:
        if (e.index < singles_.size()) singles_[e.index].node = std::get<NodeRef>(e.previous);
        break;
      case UndoEntry::Kind::Multi:
        if (e.index < multis_.size()) multis_[e.index].nodes = std::get<std::vector<NodeRef>>(std::move(e.previous));
        break;
      case UndoEntry::Kind::Transformed:
        if (e.index < transformed_.size())
          transformed_[e.index].text = std::get<std::string>(std::move(e.previous));
        break;
    }
  }
  // Names first bound since the checkpoint sit at the tail with no log entry for their creation,
  // so cutting to the saved length removes them.
  if (singles_.size() > at.singles) singles_.resize(at.singles);
  if (multis_.size() > at.multis) multis_.resize(at.multis);
  if (transformed_.size() > at.transformed) transformed_.resize(at.transformed);
  if (relational_.size() > at.relational) relational_.resize(at.relational);
  if (nesting_ > 0) --nesting_;
}

MetaVarEnv& EnvSlot::make_private() {
  if (shared_ != nullptr) {
    own_ = *shared_;
    shared_ = nullptr;
  }
  return own_;
}

MetaVarEnv EnvSlot::take() {
  if (shared_ != nullptr) return *shared_;
  return std::move(own_);
}

EnvCheckpoint EnvSlot::checkpoint() {
  EnvCheckpoint cp;
  if (shared_ != nullptr) {
    cp.shared = shared_;
    return cp;
  }
  MetaVarEnv::Lengths l = own_.open_checkpoint();
  cp.singles = l.singles;
  cp.multis = l.multis;
  cp.transformed = l.transformed;
  cp.relational = l.relational;
  cp.undo = l.undo;
  return cp;
}

void EnvSlot::roll_back(const EnvCheckpoint& cp) {
  if (cp.shared != nullptr) {
    // The slot became private after the checkpoint, so the copy is dropped with everything bound
    // in it.
    if (shared_ == nullptr) own_ = MetaVarEnv();
    shared_ = cp.shared;
    return;
  }
  if (shared_ == nullptr) own_.roll_back_to({cp.singles, cp.multis, cp.transformed, cp.relational, cp.undo});
}

void EnvSlot::release(const EnvCheckpoint& cp) {
  // A shared checkpoint opened no nesting level, so there is none to close, even if the slot has
  // been copied since.
  if (cp.shared == nullptr && shared_ == nullptr) own_.release_match_scope();
}

}  // namespace tembic
