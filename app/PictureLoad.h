#pragma once
// How the viewer opens a picture file into its image control: the decode runs on a thread of
// its own, so the window keeps painting and answering; a wait cursor and, for a load that
// takes a while, a progress bar with a Cancel button at the form's foot show it is busy.
// The picture appears on the GUI thread once decoded, at 100 % and scrolled to its top-left;
// a failure is reported, with the file's name, to the application's standard handling on
// behalf of the sender that asked for the load.

#include <string>

#include "platform/Exception.h"
#include "platform/widgets/ExtCtrls.h"
#include "platform/widgets/Forms.h"

// Whether the picture's folder is where the next dialog starts: yes for pictures the user
// chose, not for the test image that ships with the viewer.
enum class TPictureSource { Chosen, Shipped };

// Starts loading FileName into Image; a load of the form still running is cancelled first
// (the latest request wins, and the cancelled one reports nothing).
void LoadPicture(TForm& Form, TImage& Image, const std::string& FileName, TObject* Sender,
                 TPictureSource Source = TPictureSource::Chosen);
// Ends the form's running load, keeping the picture shown; false when none runs.
bool CancelPictureLoad(TForm& Form);
bool PictureLoading(TForm& Form);

// The folder of the last picture the user chose that opened, kept across runs in the user's
// settings; empty when none was opened yet.
std::string LastPictureFolder();

// The viewer's words for a load that failed: the file's name and a plain sentence, then the
// library's own message.
std::string LoadFailureMessage(const std::string& FileName, const Exception& E);
