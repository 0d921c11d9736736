// The window tests act as the user would on the private X server: pointer clicks and keys
// through XTest, and the pop-up menus mapped on the screen. Kept apart from the tests: the X
// headers' macros clash with other headers.
#pragma once

#include <string>
#include <vector>

namespace lumo::test {

class UserInput {
 public:
  explicit UserInput(const std::string& display);
  ~UserInput();
  bool ok() const { return display_ != nullptr; }
  // Mapped override-redirect windows (menus, tooltips) on the screen.
  int PopupCount();
  void RightClick(int x, int y);
  // Key names as X knows them ("Up", "Return").
  void PressKeys(const std::vector<std::string>& keys);
  // Wheel notches at a point of the screen, towards the user when down, with Ctrl held when asked.
  void Wheel(int x, int y, int notches, bool down, bool ctrl = false);

  // The mapped top-level window of the process, as the user moves it; its place, size and
  // title. False when the process shows none.
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    std::string title;
  };
  bool FindFrame(int pid, Frame& frame);
  bool MoveFrame(int pid, int x, int y, int width, int height);

 private:
  void* display_ = nullptr;
};

}  // namespace lumo::test
