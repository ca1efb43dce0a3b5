#pragma once
// One share of an image object: taken with AddRef when the handle is copied, given back with
// Release when it goes, so that a holder never counts by hand.

#include <cstddef>
#include <utility>

#include "codec/PngImage.h"

class TPngImageRef {
public:
    TPngImageRef() noexcept = default;
    TPngImageRef(std::nullptr_t) noexcept {}
    // A new image object, whose count of 1 is this handle's share.
    static TPngImageRef Make() { return TPngImageRef(new TPngImage); }

    TPngImageRef(const TPngImageRef& Other) noexcept
        : FImage(Other.FImage != nullptr ? Other.FImage->AddRef() : nullptr) {}
    TPngImageRef(TPngImageRef&& Other) noexcept : FImage(std::exchange(Other.FImage, nullptr)) {}
    // By value: the new share is taken before the old one goes back, so assigning a handle
    // the image it holds keeps the image alive.
    TPngImageRef& operator=(TPngImageRef Other) noexcept {
        std::swap(FImage, Other.FImage);
        return *this;
    }
    ~TPngImageRef() {
        if (FImage != nullptr)
            FImage->Release();
    }

    TPngImage* get() const noexcept { return FImage; }
    TPngImage* operator->() const noexcept { return FImage; }
    TPngImage& operator*() const noexcept { return *FImage; }
    explicit operator bool() const noexcept { return FImage != nullptr; }

    friend bool operator==(const TPngImageRef& A, const TPngImageRef& B) noexcept {
        return A.FImage == B.FImage;
    }
    friend bool operator==(const TPngImageRef& A, std::nullptr_t) noexcept {
        return A.FImage == nullptr;
    }

private:
    explicit TPngImageRef(TPngImage* Adopted) noexcept : FImage(Adopted) {}

    TPngImage* FImage = nullptr;
};
