#pragma once
// How the form's buttons load a picture file into the image control: the window repainted
// first, a wait cursor and, for a load that takes a while, a progress bar at the form's foot
// fed by the picture's progress events. A failure raises an Exception that names the file.

#include <string>

#include "platform/Exception.h"
#include "platform/widgets/ExtCtrls.h"
#include "platform/widgets/Forms.h"

void LoadPicture(TForm& Form, TImage& Image, const std::string& FileName);

// The viewer's words for a load that failed: the file's name and, where it helps, a plain
// sentence before the library's own message.
std::string LoadFailureMessage(const std::string& FileName, const Exception& E);
