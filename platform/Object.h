#pragma once
// Stand-in for the run-time library's root class.

#include <string>

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;

    // The class name as the run-time library would report it ("TPngGraphic").
    virtual std::string ClassName() const { return "TObject"; }
};
