// The smallest Qt viewer to set the viewer beside: a label showing the picture, in a scroll
// area as large as the viewer's form. Takes the picture file as its only argument.

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication App(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: viewer_peer PICTURE\n");
        return 2;
    }
    QImageReader::setAllocationLimit(0); // the 10000 x 10000 picture is beyond the default
    QScrollArea Area;
    Area.setWindowTitle("Peer");
    auto* Label = new QLabel;
    QImage Image(QString::fromLocal8Bit(argv[1]));
    if (Image.isNull()) {
        std::fprintf(stderr, "viewer_peer: cannot read %s\n", argv[1]);
        return 1;
    }
    Label->setPixmap(QPixmap::fromImage(std::move(Image)));
    Area.setWidget(Label);
    Area.resize(426, 293);
    Area.show();
    return QApplication::exec();
}
