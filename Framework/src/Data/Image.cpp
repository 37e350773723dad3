#include <VexalumaFramework/Data/Image.h>

#include <stdexcept>

namespace Vexaluma {

Image::~Image() = default;

std::unique_ptr<MemImage> MemImage::create(ImageDescriptor const& descriptor)
{
	switch (descriptor.pixelType)
	{
	case PixelType::Int8: return TypedImage<signed char>::zeros(descriptor);
	case PixelType::UInt8: return TypedImage<unsigned char>::zeros(descriptor);
	case PixelType::Int16: return TypedImage<short>::zeros(descriptor);
	case PixelType::UInt16: return TypedImage<unsigned short>::zeros(descriptor);
	case PixelType::Int32: return TypedImage<int>::zeros(descriptor);
	case PixelType::UInt32: return TypedImage<unsigned int>::zeros(descriptor);
	case PixelType::Float: return TypedImage<float>::zeros(descriptor);
	case PixelType::Double: return TypedImage<double>::zeros(descriptor);
	default: return nullptr;
	}
}

bool MemImage::hasTypedImage(int pixelType)
{
	switch (pixelType)
	{
	case PixelType::Int8:
	case PixelType::UInt8:
	case PixelType::Int16:
	case PixelType::UInt16:
	case PixelType::Int32:
	case PixelType::UInt32:
	case PixelType::Float:
	case PixelType::Double: return true;
	default: return false;
	}
}

// The sample types a memory image can hold are compiled once here.
template class TypedImage<signed char>;
template class TypedImage<unsigned char>;
template class TypedImage<short>;
template class TypedImage<unsigned short>;
template class TypedImage<int>;
template class TypedImage<unsigned int>;
template class TypedImage<float>;
template class TypedImage<double>;

} // namespace Vexaluma
