#pragma once
// An ordered set of images (2D images, volumes, or series of them) with per-image matrices and time stamps.
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/ElementwiseDataComponents.h>
#include <VexalumaFramework/Data/Selection.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <optional>
#include <vector>

namespace Vexaluma {

class SharedImageSet : public Data, public ElementwiseDataComponentData
{
public:
	/// clone() options.
	enum CloneOptions : int
	{
		CloneAll = 0,
		CloneWithoutImages = 1
	};

	SharedImageSet();
	/// A set holding one image; an image that is not a memory image (or null) gives an empty set.
	explicit SharedImageSet(std::shared_ptr<Image> image);
	~SharedImageSet() override;

	int size() const { return static_cast<int>(m_images.size()); }
	bool empty() const { return m_images.empty(); }

	/// The image at index i; -1 selects the focus image. Null when the index names no image.
	SharedImage* get(int i = -1);
	SharedImage const* get(int i = -1) const;
	std::shared_ptr<SharedImage> getShared(int i = -1) const;
	Image* img(int i = -1);
	Image const* img(int i = -1) const;
	MemImage* mem(int i = -1);
	MemImage const* mem(int i = -1) const;

	/// Appends an image (null is ignored). The first image becomes the focus; a modality set on the set is
	/// applied to it.
	void add(std::shared_ptr<SharedImage> image);
	void add(std::unique_ptr<SharedImage> image) { add(std::shared_ptr<SharedImage>(std::move(image))); }
	/// Removes image i with its time stamp and its component list (nothing for an index outside the set).
	void remove(int i);
	void clear();

	/// The world-to-image matrix of image i (identity for an index outside the set).
	Eigen::Matrix4d matrix(int i) const;
	/// Sets the matrix of image i. The images carry no world-bound content of their own, so `keepWorld` changes
	/// nothing beyond the matrix.
	void setMatrix(int i, Eigen::Matrix4d const& matrix, bool keepWorld = false);
	/// The focus image's matrix (identity without images); the setter sets every image.
	Eigen::Matrix4d matrix() const override;
	void setMatrix(Eigen::Matrix4d const& matrix) override;
	/// How image matrices relate to poses: 0 = an image matrix is the inverse of its pose (world to image).
	virtual int matrixConvention() const;

	/// Time stamp of image i in seconds; 0 when none was set. hasTimestamp tells the two apart.
	virtual double timestamp(int i) const;
	virtual void setTimestamp(int i, double seconds);
	bool hasTimestamp(int i) const;

	Properties& properties() { return m_properties; }
	Properties const& properties() const { return m_properties; }
	Selection& selection() { return m_selection; }
	Selection const& selection() const { return m_selection; }

	/// No images: Unknown; one image: Image (one slice) or Volume; several: ImageSet, or VolumeSet when any of
	/// them has more than one slice.
	Kind kind() const override;
	/// The modality given to setModality, otherwise the focus image's, otherwise NA.
	Modality modality() const override;
	/// Sets the set's modality, every current image's, and that of images added later.
	void setModality(Modality modality) override;

	/// A copy: name, modality, properties, time stamps and clones of the data components that have an id.
	/// Option 0 also deep-copies every image with its matrix and per-image components, and the selection;
	/// option 1 copies no images (the time stamps then apply to images added at the same indices).
	std::unique_ptr<SharedImageSet> clone(int options = CloneAll) const;

	Eigen::AlignedBox3d bounds() const override;

private:
	std::vector<std::shared_ptr<SharedImage>> m_images;
	std::vector<std::optional<double>> m_timestamps; // by image index; may be longer than m_images after clone(1)
	std::optional<Modality> m_modality;
	Properties m_properties;
	Selection m_selection;
};

} // namespace Vexaluma
