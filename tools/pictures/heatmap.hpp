// The tile x group picture of a run (`imbalance REPORT -o heat.png`): one row
// per tile in tile order, one column per group in key order, each cell the
// tile's busy cycles as a share of the group's busiest tile, the straggler of
// each group marked. Runs larger than the picture merge cells (a merged
// pixel shows the largest share under it and keeps a straggler mark), so the
// PNG stays bounded at any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vorn_package/analysis.hpp>

namespace cli {

std::vector<std::uint8_t> heatmap_png(const vorn_package::BusyMatrix& matrix, vorn_package::AnalysisKey by,
                                      const std::string& title);
// The same as SVG, for a page or a file ending in .svg: the cells as an
// embedded raster, the axes and the legend as text (in the page's font, at
// round numbers), coloured by the reader's text colour.
std::string heatmap_svg(const vorn_package::BusyMatrix& matrix, vorn_package::AnalysisKey by,
                        const std::string& title);

}  // namespace cli
