// coin_read: reads a VRML 1.0 document with Coin and prints what a viewer would draw from it.
//
//   separators N    Separator nodes in the graph that readAll returns: a document whose one
//                   top-level node is a Separator comes back as that Separator, any other
//                   inside a Separator of Coin's own, which is counted too
//   points N        points of all Coordinate3 nodes
//   faces N         polygons of all IndexedFaceSet nodes (runs of coordIndex ended by -1)
//   bad_indices N   coordIndex, materialIndex and textureCoordIndex entries that name no
//                   point of the Coordinate3, diffuseColor or TextureCoordinate2 in force
//   hints N         ShapeHints nodes whose faceType is UNKNOWN_FACE_TYPE (faces that may be
//                   concave)
//   texture NAME    the filename of each Texture2, in document order, one per line
//
// Exit status 0 when Coin parsed the document, 1 when it did not, 2 on a usage error.
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoIndexedFaceSet.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShapeHints.h>
#include <Inventor/nodes/SoTexture2.h>
#include <Inventor/nodes/SoTextureCoordinate2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct counts {
    long separators = 0;
    long points = 0;
    long faces = 0;
    long bad_indices = 0;
    long hints = 0;
    std::vector<std::string> textures;
};

// What a Separator scopes: the sizes of the lists that index entries refer to.
struct in_force {
    long coords = 0;
    long colors = 0;
    long texcoords = 0;
};

void count_bad(const SoMFInt32 &list, long size, counts &c) {
    for (int i = 0; i < list.getNum(); i++)
        if (list[i] < -1 || list[i] >= size) c.bad_indices++;
}

void visit(SoNode *n, in_force &scope, counts &c) {
    if (n->isOfType(SoSeparator::getClassTypeId())) c.separators++;
    if (n->isOfType(SoCoordinate3::getClassTypeId())) {
        scope.coords = ((SoCoordinate3 *)n)->point.getNum();
        c.points += scope.coords;
    } else if (n->isOfType(SoMaterial::getClassTypeId())) {
        scope.colors = ((SoMaterial *)n)->diffuseColor.getNum();
    } else if (n->isOfType(SoTextureCoordinate2::getClassTypeId())) {
        scope.texcoords = ((SoTextureCoordinate2 *)n)->point.getNum();
    } else if (n->isOfType(SoShapeHints::getClassTypeId())) {
        if (((SoShapeHints *)n)->faceType.getValue() == SoShapeHints::UNKNOWN_FACE_TYPE) c.hints++;
    } else if (n->isOfType(SoTexture2::getClassTypeId())) {
        c.textures.push_back(((SoTexture2 *)n)->filename.getValue().getString());
    } else if (n->isOfType(SoIndexedFaceSet::getClassTypeId())) {
        SoIndexedFaceSet *set = (SoIndexedFaceSet *)n;
        const SoMFInt32 &index = set->coordIndex;
        bool open = false;
        for (int i = 0; i < index.getNum(); i++) {
            if (index[i] == -1) {
                if (open) c.faces++;
                open = false;
            } else {
                open = true;
            }
        }
        if (open) c.faces++;
        count_bad(index, scope.coords, c);
        // Coin keeps a single -1 in a field that the document left out.
        if (!set->materialIndex.isDefault()) count_bad(set->materialIndex, scope.colors, c);
        if (!set->textureCoordIndex.isDefault()) count_bad(set->textureCoordIndex, scope.texcoords, c);
    }
    if (n->isOfType(SoGroup::getClassTypeId())) {
        SoGroup *g = (SoGroup *)n;
        in_force inner = scope;
        in_force &use = n->isOfType(SoSeparator::getClassTypeId()) ? inner : scope;
        for (int i = 0; i < g->getNumChildren(); i++) visit(g->getChild(i), use, c);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <file.wrl>\n", argv[0]);
        return 2;
    }
    SoDB::init();
    int status = 1;
    {
        // The input must be gone before the database shuts down.
        SoInput input;
        if (input.openFile(argv[1])) {
            SoSeparator *root = SoDB::readAll(&input);
            if (root) {
                root->ref();
                counts c;
                in_force scope;
                visit(root, scope, c);
                std::printf("separators %ld\npoints %ld\nfaces %ld\nbad_indices %ld\nhints %ld\n", c.separators,
                            c.points, c.faces, c.bad_indices, c.hints);
                for (const std::string &t : c.textures) std::printf("texture %s\n", t.c_str());
                root->unref();
                status = 0;
            }
            input.closeFile();
        }
    }
    SoDB::finish();
    return status;
}
