#pragma once

// The whole public API of vorn_package.

#include <vorn_package/analysis.hpp>
#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/fields.hpp>
#include <vorn_package/file_kind.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/history.hpp>
#include <vorn_package/jobs.hpp>
#include <vorn_package/log.hpp>
#include <vorn_package/mapped_file.hpp>
#include <vorn_package/memory.hpp>
#include <vorn_package/package_in_place.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/report_in_place.hpp>
#include <vorn_package/result_fields.hpp>
#include <vorn_package/tensors.hpp>
#include <vorn_package/text.hpp>
#include <vorn_package/timeline.hpp>
#include <vorn_package/verify.hpp>
#include <vorn_package/version.hpp>
#include <vorn_package/views.hpp>
