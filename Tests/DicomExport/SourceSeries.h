#pragma once
// Sources that an independent writer (pydicom) makes for the tests of what a write keeps: the table of series over
// bit depths, signs and rescales, and series of a rescale per slice that load as real values in floating point.
// The save tests and the store tests run over the same sources.
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {

/// A series of `slices` slices of 32 x 32: a smooth phantom with noise over the whole range that Bits Stored can
/// hold, with real = stored x slope + intercept, or, with `lookupTable`, through a non-linear Modality LUT Sequence
/// over the stored range (unsigned samples only).
struct SeriesSource
{
	char const* name;
	char const* kind; ///< CT, MR, SC or CR
	int bitsAllocated;
	int bitsStored;
	bool isSigned;
	double slope;
	double intercept;
	int slices;
	bool lookupTable = false;
};

/// Series of every Bits Stored from 8 to 16, signed and unsigned, with and without a rescale (fine, coarse, with
/// intercepts), and single slices.
std::vector<SeriesSource> const& lossySeriesSources();

/// The source of that name, of lossySeriesSources().
SeriesSource const& lossySeriesSource(std::string const& name);

/// Writes each series into `dir`/NAME (files S00.dcm, ...) with its real values (float64, slice after slice) in
/// `dir`/NAME.f64. Empty when it worked, else what the writer said.
std::string writeSeriesSources(std::string const& dir, std::vector<SeriesSource> const& sources);

/// A series with a rescale per slice (so that it loads as real values in floating point), whose real values span
/// lowest..highest (a smooth blob with noise, both ends reached).
struct RescaledSeriesSource
{
	char const* name;
	char const* form; ///< "folder" (single-frame files) or "enhanced" (one file, a transformation per frame)
	char const* modality; ///< PT, CT or MR
	bool isSigned;
	double lowest;
	double highest;
	char const* slopes; ///< one per slice, separated by commas
	char const* intercepts;
};

/// Writes each series into `dir`/NAME (s00.dcm, ... or enhanced.dcm) with the real values that its stored samples
/// stand for in `dir`/NAME.f64. Empty when it worked, else what the writer said.
std::string writeRescaledSeries(std::string const& dir, std::vector<RescaledSeriesSource> const& sources);

/// dciodvfy's lines that start with "Error", for each of the files, which are checked side by side.
std::vector<std::vector<std::string>> dciodvfyErrorsOf(std::vector<std::string> const& files);

} // namespace Vexaluma::Dicom::Test
