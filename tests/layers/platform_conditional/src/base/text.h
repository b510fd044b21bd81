#ifndef QV_BASE_TEXT_H
#define QV_BASE_TEXT_H

namespace qv {

int width();

}  // namespace qv

#endif
