#pragma once
// What the viewer's window does besides its buttons: Ctrl+O opens the dialog; Ctrl+plus,
// Ctrl+minus and Ctrl+wheel step through the zoom levels, Ctrl+0 returns to 100 % and F fits
// the picture to the window; the arrow, page, Home and End keys scroll a picture that has
// the focus; a PNG file dropped on the window opens; so does one named on the command line.

class TForm1;

void InstallViewerInput(TForm1& Form);

// Opens the file named by the first argument (after an optional "--") as if chosen in the
// dialog; does nothing without one.
void OpenCommandLinePicture(TForm1& Form, int argc, char** argv);

// The zoom level after Zoom one step up (Direction > 0) or down; Zoom itself at either end.
double NextZoomStep(double Zoom, int Direction);
