#pragma once
// The application icon "MAINICON": one 32 x 32 image at 32 bits per pixel, drawn here.

#include <QIcon>

QIcon MainIcon();
