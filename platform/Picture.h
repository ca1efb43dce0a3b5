#pragma once
// Stand-in for the graphics unit's picture container and its registry of file formats.

#include <memory>
#include <string>
#include <vector>

#include "platform/Graphic.h"

struct TFileFormat {
    std::string Extension; // without the dot, as registered
    std::string Description;
    const TGraphicClass* Class;
};

class TPicture : public TPersistent {
public:
    TPicture();
    ~TPicture() override;
    std::string ClassName() const override { return "TPicture"; }

    // Takes the graphic of another picture or a graphic itself (as SetGraphic); none clears.
    void Assign(TPersistent* Source) override;

    // Picks the class registered for the name's extension (any letter case), loads through a
    // new graphic of it, and only when that succeeded replaces the graphic and signals a
    // change. An extension without a format raises EInvalidGraphic naming it. The new
    // graphic reports the load's progress through OnProgress.
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);

    TGraphic* Graphic() const { return FGraphic.get(); }
    // Takes a copy of Value (a graphic of the same class, assigned from it); null clears.
    void SetGraphic(TGraphic* Value);
    int32_t Width() const;
    int32_t Height() const;

    TNotifyEvent OnChange;
    // Handed to the graphic that a load creates, for the load's progress.
    TProgressEvent OnProgress;

    static void RegisterFileFormat(const std::string& Extension, const std::string& Description,
                                   const TGraphicClass& Class);
    static void UnregisterGraphicClass(const TGraphicClass& Class);
    // Registered formats in registration order, for a dialog's file types.
    static std::vector<TFileFormat> FileFormats();

protected:
    // A graphic destination is assigned from the held graphic.
    void AssignTo(TPersistent* Dest) override;

private:
    void Changed();

    std::unique_ptr<TGraphic> FGraphic;
};
