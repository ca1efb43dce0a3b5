#include "platform/Persistent.h"

#include "platform/Exception.h"

void TPersistent::Assign(TPersistent* Source) {
    if (Source != nullptr) {
        Source->AssignTo(this);
        return;
    }
    throw EConvertError("Cannot assign a nil to a " + ClassName());
}

// Reached when neither the destination nor the source knows the other's class.
void TPersistent::AssignTo(TPersistent* Dest) {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " +
                        (Dest != nullptr ? Dest->ClassName() : std::string("nil")));
}
