// What the scenario list shows of each guided scenario (the host's catalogue holds the rest: the
// files, their set-up and the instructions reported when one loads). Catalogue order.

export type ScenarioMedia = 'images' | 'video' | 'audio' | 'mixed';

export interface ScenarioEntry {
  id: string;
  title: string;
  media: ScenarioMedia;
  features: string[];
}

export const scenarioList: ScenarioEntry[] = [
  { id: 'catalog', title: 'Resize and watermark product photos', media: 'images', features: ['Batch', 'Resize'] },
  { id: 'ai-optimize', title: 'Get 3 web images under 250 KB each without resizing', media: 'images', features: ['Free AI', 'Batch'] },
  { id: 'ai-sunset', title: 'Give one outdoor photo a sunset sky', media: 'images', features: ['Premium AI', 'Image editing'] },
  { id: 'ai-batch-sunset', title: 'Give two outdoor photos a sunset sky', media: 'images', features: ['Premium AI', 'Batch'] },
  { id: 'square', title: 'Crop three photos square for social media', media: 'images', features: ['Batch', 'Crop'] },
  { id: 'images-gif', title: 'Make a looping GIF from three photos', media: 'images', features: ['Batch', 'GIF'] },
  { id: 'batch-video', title: 'Convert three video clips with shared settings', media: 'video', features: ['Batch', 'Video'] },
  { id: 'gif', title: 'Turn city traffic footage into a GIF', media: 'video', features: ['Video', 'GIF'] },
  { id: 'social', title: 'Crop a video vertically and add a headline', media: 'video', features: ['Video', 'Crop', 'Layers'] },
  { id: 'audio', title: 'Compress or convert three audio files', media: 'audio', features: ['Batch', 'Audio'] },
  { id: 'strip-audio', title: 'Remove the soundtrack from a video', media: 'video', features: ['Video', 'Audio'] },
  { id: 'replace-audio', title: 'Replace a video soundtrack with a melody', media: 'video', features: ['Video', 'Audio', 'Layers'] },
  { id: 'extract', title: 'Save a video soundtrack as a separate file', media: 'video', features: ['Video', 'Audio'] },
  { id: 'captions', title: 'Add timed captions to a short video', media: 'video', features: ['Video', 'Subtitles'] },
  { id: 'mixed', title: 'Export photos, video, and audio together', media: 'mixed', features: ['Batch', 'Mixed media'] },
];

export const featuredScenarios = ['ai-optimize', 'ai-sunset', 'ai-batch-sunset'];

export const scenarioSourcesLine =
  'Camera footage and music from free media libraries (see Sample credits). Photo samples are cropped from the footage. WAV samples are generated tones.';

/** The Add files panel's sample catalogue, by group (labels as the host's catalogue has them). */
export const sampleGroups: { group: string; samples: { id: string; label: string }[] }[] = [
  {
    group: 'Video',
    samples: [
      { id: 'big-buck-bunny', label: 'Cockatoo close-up · MP4' },
      { id: 'city-traffic', label: 'City towers at night · MP4' },
      { id: 'flower', label: 'Windowsill plant · MP4' },
    ],
  },
  {
    group: 'Animated GIF',
    samples: [
      { id: 'maximus', label: 'Are You Not Entertained? · Tenor' },
      { id: 'bouncing-ball', label: 'Bouncing ball · GIF' },
      { id: 'rotating-earth', label: 'Cockatoo · GIF' },
    ],
  },
  {
    group: 'Image',
    samples: [
      { id: 'city-portrait', label: 'City portrait · JPEG' },
      { id: 'transparent-badge', label: 'Transparent city badge · PNG' },
      { id: 'grapefruit', label: 'Cup of coffee · JPEG' },
    ],
  },
  {
    group: 'Audio',
    samples: [
      { id: 'music', label: 'Tabla loop · MP3' },
      { id: 't-rex-roar', label: 'Piano note · MP3' },
    ],
  },
];
