#pragma once
// Stand-in for the class library's assignable base class.

#include "platform/Object.h"

class TPersistent : public TObject {
public:
    std::string ClassName() const override { return "TPersistent"; }

    // Copies Source into this object. The base asks Source to assign itself (AssignTo);
    // a source no class takes raises EConvertError "Cannot assign a X to a Y".
    virtual void Assign(TPersistent* Source);

protected:
    virtual void AssignTo(TPersistent* Dest);
};
