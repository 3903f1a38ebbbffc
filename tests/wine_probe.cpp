// Does this host run the Windows build at all? The suite starts this
// program under Wine and looks for its exit status; a kernel that runs no
// 32-bit x86 code cannot start the 32-bit Wine loader, so the i686 build
// gives some other status there.
int main() { return 42; }
