#pragma once
// A CT-like volume for measuring saves: what the export bench writes, and what the peak test of write mode writes,
// so that both see the same data.
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <random>

namespace Vexaluma::Bench {

/// Signed 16-bit slices of `side` x `side`, a body-like phantom: air around an ellipse of soft tissue with a
/// bright ring and mild noise, so that the compressors see data of a real CT's entropy rather than pure noise.
inline std::unique_ptr<SharedImageSet> ctPhantom(int side, int slices)
{
	auto image = TypedImage<short>::create(side, side, slices);
	std::mt19937 random(7);
	std::normal_distribution<float> noise(0.0f, 12.0f);
	short* data = image->pointer();
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				double const dx = (x - side / 2) / (side * 200.0 / 512.0);
				double const dy = (y - side / 2) / (side * 150.0 / 512.0);
				double const r = std::sqrt(dx * dx + dy * dy);
				float value =
					r > 1.0 ? -1000.0f : (r > 0.93 ? 700.0f : 40.0f + 30.0f * float(std::sin(z * 0.05 + x * 0.02)));
				value += noise(random);
				data[(std::size_t(z) * side + y) * side + x] = short(value);
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
	set->setModality(Data::Modality::CT);
	return set;
}

} // namespace Vexaluma::Bench
