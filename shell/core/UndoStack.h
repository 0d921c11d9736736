// The undo and redo stacks of editable fields: what is registered while an undo runs becomes
// the redo step; a new edit clears the redo steps (they no longer apply to the changed text).
#pragma once

#include <deque>
#include <functional>
#include <string>

namespace lumo::shell {

class UndoStack {
 public:
  struct Entry {
    const void* target = nullptr;
    std::string actionName;
    std::function<void()> invoke;
  };

  void Register(Entry entry) {
    if (undoing_) {
      redo_.push_back(std::move(entry));
      return;
    }
    if (!redoing_) redo_.clear();
    undo_.push_back(std::move(entry));
  }
  void Undo() {
    if (undo_.empty()) return;
    Entry entry = std::move(undo_.back());
    undo_.pop_back();
    undoing_ = true;
    if (entry.invoke) entry.invoke();
    undoing_ = false;
  }
  void Redo() {
    if (redo_.empty()) return;
    Entry entry = std::move(redo_.back());
    redo_.pop_back();
    redoing_ = true;
    if (entry.invoke) entry.invoke();
    redoing_ = false;
  }
  void RemoveAllWithTarget(const void* target) {
    for (auto* stack : {&undo_, &redo_}) {
      std::deque<Entry> kept;
      for (auto& e : *stack) {
        if (e.target != target) kept.push_back(std::move(e));
      }
      stack->swap(kept);
    }
  }
  bool CanUndo() const { return !undo_.empty(); }
  bool CanRedo() const { return !redo_.empty(); }

 private:
  std::deque<Entry> undo_;
  std::deque<Entry> redo_;
  bool undoing_ = false;
  bool redoing_ = false;
};

}  // namespace lumo::shell
