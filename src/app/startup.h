#pragma once
// The program's start-up, message loop and end.

namespace app {

// Makes the application object and the three windows, in order. The main window's
// first activation runs inside.
void StartUp(int& argc, char** argv);
// Destroys the windows and the application object.
void ShutDown();
// The whole program: start-up, the message loop, the end; always exit code 0.
int Main(int argc, char** argv);

}  // namespace app
