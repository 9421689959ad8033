import { render } from 'preact';

function Root() {
  return <main>Zezido</main>;
}

render(<Root />, document.getElementById('app')!);
